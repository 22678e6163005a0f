import { api } from "../api";
import { t } from "../store";
import { Loaded, usePoll } from "../ui";

// A plain view of one route's answer: lists as tables of their fields,
// anything else as indented JSON.
function View({ data }: { data: unknown }) {
  const list = Array.isArray(data)
    ? data
    : data && typeof data === "object"
      ? Object.values(data as object).find((v) => Array.isArray(v))
      : undefined;
  if (Array.isArray(list) && list.length > 0 && list.every((x) => x && typeof x === "object")) {
    const cols = [...new Set(list.flatMap((x) => Object.keys(x as object)))].slice(0, 8);
    return (
      <div class="table-wrap" tabIndex={0} role="region" aria-label={t("common.table")}>
        <table>
          <thead>
            <tr>
              {cols.map((c) => (
                <th>{c}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {list.map((row) => (
              <tr>
                {cols.map((c) => {
                  const v = (row as Record<string, unknown>)[c];
                  return <td>{v == null ? "" : typeof v === "object" ? JSON.stringify(v) : String(v)}</td>;
                })}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    );
  }
  if (Array.isArray(list) && list.length === 0) return <p class="muted">{t("common.none")}</p>;
  if (data && typeof data === "object" && Object.keys(data).length === 0) return <p class="muted">{t("common.none")}</p>;
  return <pre class="json" tabIndex={0}>{JSON.stringify(data, null, 2)}</pre>;
}

export function RoutePage({ path }: { path: string }) {
  const p = usePoll(() => api.get<unknown>(path), 10000);
  return <Loaded p={p}>{(d) => <View data={d} />}</Loaded>;
}
