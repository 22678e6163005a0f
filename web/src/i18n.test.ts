import { describe, expect, it } from "vitest";
import { CATALOGUES, detectLang, parseLangSetting, resolveLang, translate, translateCode } from "./i18n";

describe("detectLang", () => {
  it.each([
    [["zh-CN"], "zh"],
    [["zh-TW"], "zh-TW"],
    [["zh-HK"], "zh-TW"],
    [["zh-Hant"], "zh-TW"],
    [["zh_Hant_SG.UTF-8"], "zh-TW"],
    [["zh-Hans-HK"], "zh-TW"],
    [["zh"], "zh"],
    [["fr-FR", "zh-MO"], "zh-TW"],
    [["fr-FR", "de"], "en"],
    [["en-GB", "zh-CN"], "en"],
    [[], "en"],
    [["zhx"], "en"],
  ])("%j -> %s", (list, want) => {
    expect(detectLang(list)).toBe(want);
  });

  it("follows the browser only for the system setting", () => {
    expect(resolveLang("system", ["zh-TW"])).toBe("zh-TW");
    expect(resolveLang("en", ["zh-TW"])).toBe("en");
    expect(parseLangSetting("fr")).toBe("system");
    expect(parseLangSetting("zh-TW")).toBe("zh-TW");
  });
});

describe("translate", () => {
  it("falls back to English, then to the key", () => {
    expect(translate("zh", "page.home")).toBe("首页");
    const onlyEnglish = Object.keys(CATALOGUES.en).find((k) => !(k in CATALOGUES["zh-TW"]));
    if (onlyEnglish) expect(translate("zh-TW", onlyEnglish)).toBe(CATALOGUES.en[onlyEnglish]);
    expect(translate("zh", "no.such.key")).toBe("no.such.key");
  });

  it("fills arguments and keeps every UI text in all three languages filled", () => {
    expect(translate("en", "subs.usage", { used: "1 GB", total: "10 GB" })).toBe("Used 1 GB of 10 GB");
    // Every page name has a text of its own in each language.
    for (const lang of ["en", "zh", "zh-TW"] as const) {
      for (const p of ["home", "policies", "overview", "subscriptions", "rules"]) {
        expect(translate(lang, `page.${p}`)).not.toBe(`page.${p}`);
      }
    }
  });
});

describe("catalogues", () => {
  it("give every English text in each language", () => {
    for (const lang of ["zh", "zh-TW"] as const) {
      const missing = Object.keys(CATALOGUES.en).filter((k) => !(k in CATALOGUES[lang]));
      expect(missing, lang).toEqual([]);
    }
  });
});

describe("translateCode", () => {
  it.each([
    // English always shows the service's own text.
    ["en", "group.selected", { group: "Proxy", member: "tiny" }, "Proxy -> tiny", "Proxy -> tiny"],
    ["zh", "group.selected", { group: "Proxy", member: "tiny" }, "Proxy -> tiny", "Proxy → tiny"],
    ["zh-TW", "rule.added", { pos: "0", rule: "MATCH,DIRECT" }, "rule added", "已在第 0 條新增規則「MATCH,DIRECT」"],
    // An unknown code, no code, or a missing argument: the English text.
    ["zh", "no.such.code", {}, "as the service said", "as the service said"],
    ["zh", undefined, undefined, "as the service said", "as the service said"],
    ["zh", "group.selected", { group: "Proxy" }, "Proxy -> tiny", "Proxy -> tiny"],
  ])("%s %s", (lang, code, args, english, want) => {
    expect(translateCode(lang as "en", code, args as Record<string, string>, english)).toBe(want);
  });
});
