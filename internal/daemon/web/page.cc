// The sign-in page of the web UI server.

#include <string_view>

#include "internal/daemon/web/web.h"

namespace ostrel::daemon::web {

namespace {

// Signs a browser in without help from the server beyond two JSON calls. The script picks language
// and theme, then asks for the state, sending a session id kept from earlier in the tab: a
// signed-in browser goes to the start page, and others see the form or the note on setting a
// password. After a good login it asks for the state again without the header, to learn whether
// the cookie took hold. If not, it keeps the id from the login answer in sessionStorage and opens
// "/?session=header", so later requests can carry the id themselves.
constexpr std::string_view kPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ostrel</title>
<style>
:root { color-scheme: light dark; --bg: #f4f5f7; --card: #fff; --fg: #1d2129; --muted: #5c6370; --line: #d5d9e0; --accent: #2f6fed; --bad: #c62828; }
@media (prefers-color-scheme: dark) {
  :root:not([data-theme="light"]) { --bg: #16181d; --card: #22252c; --fg: #e6e8ec; --muted: #9aa1ad; --line: #3a3f49; --accent: #6b9bff; --bad: #ff7b7b; }
}
:root[data-theme="dark"] { --bg: #16181d; --card: #22252c; --fg: #e6e8ec; --muted: #9aa1ad; --line: #3a3f49; --accent: #6b9bff; --bad: #ff7b7b; }
* { box-sizing: border-box; }
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; background: var(--bg); color: var(--fg); font: 15px/1.5 system-ui, -apple-system, "Segoe UI", "PingFang SC", "Microsoft YaHei", sans-serif; }
main { width: min(22rem, 92vw); background: var(--card); border: 1px solid var(--line); border-radius: 12px; padding: 2rem 1.75rem; box-shadow: 0 6px 24px rgba(0,0,0,.08); }
h1 { margin: 0 0 .25rem; font-size: 1.5rem; }
p { margin: .25rem 0 1rem; color: var(--muted); }
label { display: block; font-size: .85rem; margin-bottom: .3rem; }
input { width: 100%; padding: .6rem .7rem; border: 1px solid var(--line); border-radius: 8px; background: transparent; color: inherit; font: inherit; }
button { margin-top: 1rem; width: 100%; padding: .6rem; border: 0; border-radius: 8px; background: var(--accent); color: #fff; font: inherit; font-weight: 600; cursor: pointer; }
button:disabled { opacity: .6; cursor: default; }
code { padding: .1rem .35rem; border-radius: 4px; background: var(--bg); border: 1px solid var(--line); }
#nopw { border-left: 3px solid var(--accent); padding: .5rem .8rem; margin-top: .5rem; }
#msg { min-height: 1.5em; margin: .8rem 0 0; color: var(--bad); }
[hidden] { display: none !important; }
</style>
</head>
<body>
<main>
<h1 id="title">Ostrel</h1>
<p id="lead">Sign in to manage Ostrel.</p>
<form id="form" hidden>
<label for="pw" id="pwlabel">Password</label>
<input id="pw" type="password" autocomplete="current-password" required autofocus>
<button id="go" type="submit">Sign in</button>
</form>
<div id="nopw" hidden>
<p id="nopw1">No password is set yet. On the computer that runs Ostrel, run</p>
<p><code>ostrel web password</code></p>
<p id="nopw2">then reload this page.</p>
</div>
<p id="msg" role="alert"></p>
</main>
<script>
(function () {
  var TEXTS = {
    "en": {
      lead: "Sign in to manage Ostrel.", pw: "Password", go: "Sign in",
      nopw1: "No password is set yet. On the computer that runs Ostrel, run", nopw2: "then reload this page.",
      wrong: "Wrong password.", wait: "Too many wrong passwords. Try again in {s} s.",
      gone: "Ostrel did not answer. Is it running?"
    },
    "zh-CN": {
      lead: "登录以管理 Ostrel。", pw: "密码", go: "登录",
      nopw1: "尚未设置密码。请在运行 Ostrel 的计算机上运行", nopw2: "然后重新加载此页面。",
      wrong: "密码错误。", wait: "错误密码次数过多。请在 {s} 秒后重试。",
      gone: "Ostrel 没有响应。它在运行吗？"
    },
    "zh-TW": {
      lead: "登入以管理 Ostrel。", pw: "密碼", go: "登入",
      nopw1: "尚未設定密碼。請在執行 Ostrel 的電腦上執行", nopw2: "然後重新載入此頁面。",
      wrong: "密碼錯誤。", wait: "錯誤密碼次數過多。請在 {s} 秒後再試。",
      gone: "Ostrel 沒有回應。它正在執行嗎？"
    }
  };
  function pickLang() {
    var l = String(navigator.language || "en").toLowerCase();
    if (l.slice(0, 2) !== "zh") return "en";
    if (/^zh-(tw|hk|mo)(-|$)/.test(l) || /(^|-)hant(-|$)/.test(l)) return "zh-TW";
    return "zh-CN";
  }
  var lang = pickLang(), t = TEXTS[lang];
  var $ = function (id) { return document.getElementById(id); };
  document.documentElement.lang = lang;
  try {
    var theme = localStorage.getItem("ostrel.theme");
    if (theme === "light" || theme === "dark") document.documentElement.setAttribute("data-theme", theme);
  } catch (e) {}
  $("lead").textContent = t.lead; $("pwlabel").textContent = t.pw; $("go").textContent = t.go;
  $("nopw1").textContent = t.nopw1; $("nopw2").textContent = t.nopw2;

  var KEY = "ostrel.session";
  function kept() { try { return sessionStorage.getItem(KEY) || ""; } catch (e) { return ""; } }
  function keep(id) { try { sessionStorage.setItem(KEY, id); } catch (e) {} }
  function forget() { try { sessionStorage.removeItem(KEY); } catch (e) {} }
  function say(text) { $("msg").textContent = text; }
  // The page asked for before sign-in ("/#policies") comes back here as
  // this page's fragment; it is kept on the way back.
  function startPage() { location.replace((kept() ? "/?session=header" : "/") + location.hash); }
  function noPassword() { $("form").hidden = true; $("nopw").hidden = false; }
  function state(withHeader) {
    var headers = {}, id = withHeader ? kept() : "";
    if (id) headers["X-Ostrel-Session"] = id;
    return fetch("/v1/web/state", { headers: headers, credentials: "same-origin", cache: "no-store" })
      .then(function (r) { return r.json(); });
  }

  state(true).then(function (s) {
    if (s.signed_in) { startPage(); return; }
    forget();
    if (s.password_set) { $("form").hidden = false; $("pw").focus(); } else { noPassword(); }
  }, function () { say(t.gone); });

  $("form").addEventListener("submit", function (ev) {
    ev.preventDefault();
    var button = $("go");
    button.disabled = true;
    say("");
    fetch("/v1/web/login", {
      method: "POST", credentials: "same-origin", cache: "no-store",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ password: $("pw").value })
    }).then(function (r) {
      return r.json().then(function (body) { return { ok: r.ok, body: body || {} }; });
    }).then(function (a) {
      if (a.ok) {
        return state(false).then(function (s) {
          if (!s.signed_in && a.body.session) keep(a.body.session);
          startPage();
        });
      }
      button.disabled = false;
      if (a.body.reason_code === "web.wait") {
        var secs = (a.body.reason_args && a.body.reason_args.seconds) || "1";
        say(t.wait.replace("{s}", secs));
      } else if (a.body.reason_code === "web.no_password") {
        noPassword();
      } else {
        say(t.wrong);
        $("pw").select();
      }
    }).catch(function () { button.disabled = false; say(t.gone); });
  });
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

// The view points into a constant with static storage, so it stays valid for the whole run and
// nobody frees it. The text is the same for every caller: language, theme and password state are
// settled in the browser, where "zh-HK" gives the zh-TW texts, "zh-CN" the zh-CN ones and "fr" the
// English. Everything between the raw string's delimiters reaches the client, notes in the script
// included. The start page shares the "ostrel.session" key, and the server tests look for that
// key, "ostrel.theme", the English lead and "+ location.hash", so these must change together.
std::string_view WebLoginPage() { return kPage; }

}  // namespace ostrel::daemon::web
