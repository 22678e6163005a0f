#!/usr/bin/env python3
"""Drives the web UI sign-in page in headless Chromium.

web_signin_browser.py BASE SPKI_HASH MODE
  MODE "nopw":   no password is set: the page shows the no-password box.
  MODE "signin": the password is "correct horse": the page in three
                 languages, a wrong password, then a sign-in that lands on
                 "/" whose page fetches "/v1/status"; the session cookie.
Prints "OK" at the end; any failed check raises.
"""
import atexit
import shutil
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec
from selenium.webdriver.support.ui import WebDriverWait

BASE, SPKI, MODE = sys.argv[1], sys.argv[2], sys.argv[3]

LEAD = {
    "en": "Sign in to manage Ostrel.",
    "zh-CN": "登录以管理 Ostrel。",
    "zh-TW": "登入以管理 Ostrel。",
}


PROFILES = []
atexit.register(lambda: [shutil.rmtree(p, ignore_errors=True) for p in PROFILES])


def browser(lang):
    PROFILES.append(tempfile.mkdtemp(prefix="ostrel-chromium-"))
    o = webdriver.ChromeOptions()
    o.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--ignore-certificate-errors-spki-list=" + SPKI, "--lang=" + lang,
              "--user-data-dir=" + PROFILES[-1]):
        o.add_argument(a)
    o.add_experimental_option("prefs", {"intl.accept_languages": lang})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)


def visible(d, element_id):
    WebDriverWait(d, 10).until(ec.visibility_of_element_located((By.ID, element_id)))


def check(cond, what):
    if not cond:
        raise AssertionError(what)


if MODE == "nopw":
    d = browser("en-US")
    try:
        d.get(BASE + "/login")
        visible(d, "nopw")
        check("ostrel web password" in d.find_element(By.ID, "nopw").text, "the box names the command")
        check(not d.find_element(By.ID, "form").is_displayed(), "no form without a password")
    finally:
        d.quit()
    print("OK")
    sys.exit(0)

for lang, want in (("en-US", "en"), ("zh-CN", "zh-CN"), ("zh-TW", "zh-TW"), ("zh-HK", "zh-TW"), ("fr-FR", "en")):
    d = browser(lang)
    try:
        d.get(BASE + "/login")
        visible(d, "form")
        got = d.execute_script("return document.documentElement.lang")
        check(got == want, "%s: document language %r, want %r" % (lang, got, want))
        lead = d.find_element(By.ID, "lead").text
        check(lead == LEAD[want], "%s: lead %r" % (lang, lead))
        check(d.title == "Ostrel", "title %r" % d.title)
    finally:
        d.quit()

d = browser("en-US")
try:
    d.get(BASE + "/")  # without a session: to the sign-in page
    visible(d, "form")
    check(d.current_url == BASE + "/login", "redirected to %s" % d.current_url)
    d.find_element(By.ID, "pw").send_keys("wrong horse")
    d.find_element(By.ID, "go").click()
    WebDriverWait(d, 10).until(lambda x: x.find_element(By.ID, "msg").text != "")
    check(d.find_element(By.ID, "msg").text == "Wrong password.", "message %r" % d.find_element(By.ID, "msg").text)
    check(d.find_element(By.ID, "go").is_enabled(), "the button is enabled again")
    pw = d.find_element(By.ID, "pw")
    pw.clear()
    pw.send_keys("correct horse")
    d.find_element(By.ID, "go").click()
    WebDriverWait(d, 10).until(lambda x: x.current_url == BASE + "/")
    WebDriverWait(d, 10).until(lambda x: x.find_element(By.ID, "status").text != "")
    status = d.find_element(By.ID, "status").text
    check(status == "running", "the start page fetched /v1/status: %r" % status)
    cookies = [c for c in d.get_cookies() if c["name"] == "ostrel_session"]
    check(len(cookies) == 1, "one session cookie: %r" % cookies)
    c = cookies[0]
    check(c.get("httpOnly") is True, "HttpOnly")
    check(c.get("secure") is True, "Secure")
    check(c.get("sameSite") == "Strict", "SameSite %r" % c.get("sameSite"))
    check(len(c["value"]) == 64, "a 64-digit id")
    check(d.execute_script("return document.cookie").find("ostrel_session") < 0, "scripts cannot read it")
    # Signed in, the sign-in page goes straight to the start page.
    d.get(BASE + "/login")
    WebDriverWait(d, 10).until(lambda x: x.current_url == BASE + "/")
finally:
    d.quit()
print("OK")
