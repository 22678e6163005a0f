import { useState } from "preact/hooks";
import { api } from "../api";
import { act, confirmFirst, t } from "../store";
import type { Change } from "../api";
import { Card, Loaded, usePoll } from "../ui";
import type { Explanation, Rule } from "../types";

function Explain({ onExplained }: { onExplained?: () => void }) {
  const [host, setHost] = useState("");
  const [out, setOut] = useState<Explanation | null>(null);
  return (
    <Card title={t("rules.explain_title")} id="explain">
      <form
        class="row"
        onSubmit={async (e) => {
          e.preventDefault();
          const h = host.trim();
          if (!h) return;
          const r = await act(() => api.post<Explanation>("/v1/route/explain", { host: h }));
          setOut(r ?? null);
          onExplained?.();
        }}
      >
        <input
          id="explain-host"
          aria-label={t("rules.explain_host")}
          placeholder={t("rules.explain_host")}
          value={host}
          onInput={(e) => setHost((e.target as HTMLInputElement).value)}
        />
        <button type="submit" id="explain-go">
          {t("action.explain")}
        </button>
      </form>
      {out && (
        <div id="explain-out" class="explain">
          <p>
            <b>{host.trim()}</b> → <b class="policy">{out.policy}</b>
          </p>
          <p class="small">
            {t("common.rule")}: <code>{out.rule ?? "—"}</code>
            {out.rule_index != null && <> (#{out.rule_index + 1})</>}
          </p>
          {out.chain && (
            <p class="small">
              {t("common.chain")}: {out.chain.join(" → ")}
            </p>
          )}
        </div>
      )}
    </Card>
  );
}

function AddRule({ added }: { added: () => void }) {
  const [rule, setRule] = useState("");
  const [pos, setPos] = useState("0");
  const body = (dry: boolean) => ({ rule: rule.trim(), position: Number(pos) || 0, dry_run: dry });
  return (
    <Card title={t("rules.add_title")} id="rule-add">
      <form
        class="row wrap"
        onSubmit={async (e) => {
          e.preventDefault();
          // A rule with the same key replaces the one there: say which first.
          const dry = await act(() => api.post<Change>("/v1/rules/add", body(true)));
          if (!dry) return;
          const replaced = dry.summary_code === "rule.added_replacing" ? dry.summary_args?.replaced : undefined;
          if (replaced && !(await confirmFirst(t("rules.confirm_replace", { names: replaced }), t("rules.replace")))) return;
          if (await act(() => api.post("/v1/rules/add", body(false)))) {
            setRule("");
            added();
          }
        }}
      >
        <input
          id="rule-text"
          class="grow"
          required
          placeholder="DOMAIN-SUFFIX,example.com,DIRECT"
          aria-label={t("common.rule")}
          value={rule}
          onInput={(e) => setRule((e.target as HTMLInputElement).value)}
        />
        <label class="inline">
          {t("rules.position")}
          <input type="number" min={0} class="narrow" value={pos} onInput={(e) => setPos((e.target as HTMLInputElement).value)} />
        </label>
        <button type="button" onClick={() => act(() => api.post("/v1/rules/add", body(true)))}>
          {t("action.preview")}
        </button>
        <button type="submit" class="primary" id="rule-submit">
          {t("action.add")}
        </button>
      </form>
    </Card>
  );
}

export function RulesPage() {
  const rules = usePoll(() => api.get<{ rules: Rule[] }>("/v1/rules"), 15000);
  const [q, setQ] = useState("");
  return (
    <>
      <Explain />
      <AddRule added={() => rules.refresh()} />
      <div class="toolbar">
        <input
          type="search"
          placeholder={t("common.search")}
          aria-label={t("common.search")}
          value={q}
          onInput={(e) => setQ((e.target as HTMLInputElement).value)}
        />
      </div>
      <Loaded p={rules}>
        {({ rules: list }) => {
          const f = q.trim().toLowerCase();
          // The final MATCH rule stays last.
          const movable = list.length - (list[list.length - 1]?.source === "final" ? 1 : 0);
          return (
            <ol class="rules" id="rule-list">
              {list.map((r, i) =>
                f && !r.line.toLowerCase().includes(f) ? null : (
                  <li data-source={r.source}>
                    <code class="grow">{r.line}</code>
                    <span class="muted small">{r.source}</span>
                    {r.source !== "final" && (
                      <span class="actions">
                        <button
                          class="small"
                          disabled={i === 0}
                          aria-label={t("action.up")}
                          onClick={async () => {
                            await act(() => api.post("/v1/rules/move", { from: i, to: i - 1 }));
                            rules.refresh();
                          }}
                        >
                          ↑
                        </button>
                        <button
                          class="small"
                          disabled={i >= movable - 1}
                          aria-label={t("action.down")}
                          onClick={async () => {
                            await act(() => api.post("/v1/rules/move", { from: i, to: i + 1 }));
                            rules.refresh();
                          }}
                        >
                          ↓
                        </button>
                        <button
                          class="small danger"
                          aria-label={t("action.remove")}
                          onClick={async () => {
                            if (!(await confirmFirst(t("rules.confirm_remove", { rule: r.line }), t("action.remove")))) return;
                            await act(() => api.post("/v1/rules/remove", { index: i }));
                            rules.refresh();
                          }}
                        >
                          ×
                        </button>
                      </span>
                    )}
                  </li>
                ),
              )}
            </ol>
          );
        }}
      </Loaded>
    </>
  );
}
