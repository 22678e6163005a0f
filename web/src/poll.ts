// Repeats a task at a fixed pause while the page is visible. Runs never
// overlap: the next one is scheduled when the last one has finished.

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface Visibility {
  hidden(): boolean;
  // Calls `fn` on every change; returns the unsubscribe function.
  subscribe(fn: () => void): () => void;
}

export const documentVisibility: Visibility = {
  hidden: () => typeof document !== "undefined" && document.visibilityState === "hidden",
  subscribe(fn) {
    if (typeof document === "undefined") return () => {};
    document.addEventListener("visibilitychange", fn);
    return () => document.removeEventListener("visibilitychange", fn);
  },
};

const globalTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class Poller {
  private timer: unknown = null;
  private running = false;
  private active = false;
  private again = false;
  private unsubscribe: (() => void) | null = null;

  constructor(
    private readonly task: () => unknown,
    private readonly intervalMs: number,
    private readonly timers: Timers = globalTimers,
    private readonly visibility: Visibility = documentVisibility,
  ) {}

  start(): void {
    if (this.active) return;
    this.active = true;
    this.unsubscribe = this.visibility.subscribe(() => this.onVisibility());
    if (!this.visibility.hidden()) void this.run();
  }

  stop(): void {
    this.active = false;
    this.clear();
    this.unsubscribe?.();
    this.unsubscribe = null;
  }

  // Runs now (after the run in progress, if any) and restarts the pause.
  refresh(): void {
    if (!this.active) return;
    if (this.running) {
      this.again = true;
      return;
    }
    this.clear();
    void this.run();
  }

  private onVisibility(): void {
    if (!this.active) return;
    if (this.visibility.hidden()) {
      this.clear();
    } else if (!this.running && this.timer === null) {
      // Back in view: fresh data at once rather than after a pause.
      void this.run();
    }
  }

  private clear(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private async run(): Promise<void> {
    this.running = true;
    try {
      await this.task();
    } catch {
      // The task shows its own failures; polling goes on.
    } finally {
      this.running = false;
    }
    if (!this.active) return;
    if (this.again) {
      this.again = false;
      void this.run();
      return;
    }
    if (this.visibility.hidden()) return;
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      void this.run();
    }, this.intervalMs);
  }
}
