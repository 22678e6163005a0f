import { describe, expect, it, vi } from "vitest";
import { ApiError, Client } from "./api";

function answer(status: number, body: string) {
  return vi.fn(async (_i: string, _init?: RequestInit) => new Response(body, { status }));
}

describe("Client", () => {
  it("sends JSON with the stored session and decodes the answer", async () => {
    const f = answer(200, '{"running":true}');
    const c = new Client({ fetch: f, session: () => "abc", signedOut: () => {} });
    expect(await c.post("/v1/groups/select", { group: "Proxy", member: "tiny" })).toEqual({ running: true });
    const [path, init] = f.mock.calls[0];
    expect(path).toBe("/v1/groups/select");
    expect(init?.method).toBe("POST");
    expect((init?.headers as Record<string, string>)["X-Ostrel-Session"]).toBe("abc");
    expect((init?.headers as Record<string, string>)["Content-Type"]).toBe("application/json");
    expect(init?.body).toBe('{"group":"Proxy","member":"tiny"}');
  });

  it.each([
    [
      "a service error",
      400,
      '{"error":"invalid","message":"group \\"Auto\\" is url-test","suggestion":"url-test groups pick automatically"}',
      { code: "invalid", message: 'group "Auto" is url-test', suggestion: "url-test groups pick automatically", notBuilt: false },
    ],
    [
      "a route not built",
      501,
      '{"error":"unsupported","message":"GET /v1/traffic is not available in this build yet","reason_code":"api.not_built"}',
      { code: "unsupported", message: "GET /v1/traffic is not available in this build yet", suggestion: undefined, notBuilt: true },
    ],
    ["a body that is not JSON", 502, "Bad Gateway", { code: "http", message: "HTTP 502: Bad Gateway", suggestion: undefined, notBuilt: false }],
  ])("turns %s into an ApiError", async (_name, status, body, want) => {
    const c = new Client({ fetch: answer(status, body), session: () => null, signedOut: () => {} });
    const e = (await c.get("/v1/x").catch((x) => x)) as ApiError;
    expect(e).toBeInstanceOf(ApiError);
    expect(e.status).toBe(status);
    expect({ code: e.code, message: e.message, suggestion: e.suggestion, notBuilt: e.notBuilt }).toEqual(want);
  });

  it("goes to the sign-in page only when the session has ended", async () => {
    const out = vi.fn();
    const signedOut = new Client({
      fetch: answer(401, '{"error":"unauthorized","message":"not signed in","reason_code":"web.signed_out"}'),
      session: () => null,
      signedOut: out,
    });
    await expect(signedOut.get("/v1/status")).rejects.toBeInstanceOf(ApiError);
    expect(out).toHaveBeenCalledTimes(1);
    const wait = new Client({
      fetch: answer(401, '{"error":"unauthorized","message":"too many wrong passwords","reason_code":"web.wait"}'),
      session: () => null,
      signedOut: out,
    });
    await expect(wait.get("/v1/status")).rejects.toBeInstanceOf(ApiError);
    expect(out).toHaveBeenCalledTimes(1);
  });

  it("reports a refused connection as a retryable network error", async () => {
    const c = new Client({
      fetch: async () => {
        throw new TypeError("Failed to fetch");
      },
      session: () => null,
      signedOut: () => {},
    });
    const e = (await c.get("/v1/status").catch((x) => x)) as ApiError;
    expect(e.code).toBe("network");
    expect(e.body.retryable).toBe(true);
  });
});
