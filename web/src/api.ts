// Requests to the service's "/v1/" routes. The desktop window needs no
// credentials; in a browser the web UI server admits the session cookie,
// or the "X-Ostrel-Session" header for a browser that keeps its session
// in storage instead.

export interface ServiceError {
  error: string;
  message: string;
  suggestion?: string;
  retryable?: boolean;
  reason_code?: string;
  reason_args?: Record<string, string>;
}

export interface Change {
  dry_run: boolean;
  applied: boolean;
  revision?: string;
  reloaded?: boolean;
  changed: boolean;
  summary: string;
  summary_code?: string;
  summary_args?: Record<string, string>;
  warnings?: string[];
  changes?: { action: string; kind: string; name: string }[];
  changes_more?: number;
}

export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly body: ServiceError,
  ) {
    super(body.message);
  }
  get code(): string {
    return this.body.error;
  }
  get suggestion(): string | undefined {
    return this.body.suggestion;
  }
  get reasonCode(): string | undefined {
    return this.body.reason_code;
  }
  // The route exists in the table but its feature is not built yet.
  get notBuilt(): boolean {
    return this.body.reason_code === "api.not_built";
  }
}

export const SESSION_KEY = "ostrel.session";

export type Fetch = (input: string, init?: RequestInit) => Promise<Response>;

export interface ClientOptions {
  fetch?: Fetch;
  session?: () => string | null;
  signedOut?: () => void;
}

export class Client {
  private readonly fetchFn: Fetch;
  private readonly session: () => string | null;
  private readonly signedOut: () => void;

  constructor(opts: ClientOptions = {}) {
    this.fetchFn = opts.fetch ?? ((i, init) => fetch(i, init));
    this.session =
      opts.session ??
      (() => {
        try {
          return sessionStorage.getItem(SESSION_KEY);
        } catch {
          return null;
        }
      });
    // The fragment names the page: it comes back after sign-in.
    this.signedOut = opts.signedOut ?? (() => location.assign("/login" + location.hash));
  }

  async request<T>(method: string, path: string, body?: unknown): Promise<T> {
    const headers: Record<string, string> = { Accept: "application/json" };
    const id = this.session();
    if (id) headers["X-Ostrel-Session"] = id;
    if (body !== undefined) headers["Content-Type"] = "application/json";
    let res: Response;
    try {
      res = await this.fetchFn(path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        credentials: "same-origin",
      });
    } catch (e) {
      throw new ApiError(0, { error: "network", message: String((e as Error)?.message ?? e), retryable: true });
    }
    const text = await res.text();
    let data: unknown = null;
    if (text.trim() !== "") {
      try {
        data = JSON.parse(text);
      } catch {
        data = null;
      }
    }
    if (!res.ok) {
      const err =
        data && typeof data === "object" && "message" in (data as object)
          ? (data as ServiceError)
          : { error: "http", message: `HTTP ${res.status}: ${text.slice(0, 200)}` };
      if (res.status === 401 && err.reason_code === "web.signed_out") this.signedOut();
      throw new ApiError(res.status, err);
    }
    return data as T;
  }

  get<T>(path: string): Promise<T> {
    return this.request<T>("GET", path);
  }
  post<T = Change>(path: string, body: unknown = {}): Promise<T> {
    return this.request<T>("POST", path, body);
  }
  patch<T = Change>(path: string, body: unknown): Promise<T> {
    return this.request<T>("PATCH", path, body);
  }
  put<T = Change>(path: string, body: unknown): Promise<T> {
    return this.request<T>("PUT", path, body);
  }
}

export const api = new Client();

export function isChange(v: unknown): v is Change {
  return !!v && typeof v === "object" && "summary" in v && "applied" in v;
}
