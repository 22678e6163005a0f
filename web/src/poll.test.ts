import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Poller, type Timers, type Visibility } from "./poll";

class FakeVisibility implements Visibility {
  isHidden = false;
  private listeners = new Set<() => void>();
  hidden() {
    return this.isHidden;
  }
  subscribe(fn: () => void) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  set(hidden: boolean) {
    this.isHidden = hidden;
    for (const l of this.listeners) l();
  }
  get count() {
    return this.listeners.size;
  }
}

const timers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

describe("Poller", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("runs at once, then once per interval", async () => {
    const vis = new FakeVisibility();
    const task = vi.fn();
    const p = new Poller(task, 1000, timers, vis);
    p.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(task).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(3000);
    expect(task).toHaveBeenCalledTimes(4);
    p.stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(task).toHaveBeenCalledTimes(4);
    expect(vis.count).toBe(0);
  });

  it("stops while hidden and catches up at once when shown", async () => {
    const vis = new FakeVisibility();
    const task = vi.fn();
    const p = new Poller(task, 1000, timers, vis);
    p.start();
    await vi.advanceTimersByTimeAsync(1500);
    expect(task).toHaveBeenCalledTimes(2);
    vis.set(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(task).toHaveBeenCalledTimes(2);
    vis.set(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(task).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(1000);
    expect(task).toHaveBeenCalledTimes(4);
    p.stop();
  });

  it("does not start while hidden", async () => {
    const vis = new FakeVisibility();
    vis.isHidden = true;
    const task = vi.fn();
    const p = new Poller(task, 1000, timers, vis);
    p.start();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(task).not.toHaveBeenCalled();
    vis.set(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(task).toHaveBeenCalledTimes(1);
    p.stop();
  });

  it("never overlaps a slow run and keeps going after a failure", async () => {
    const vis = new FakeVisibility();
    let inFlight = 0;
    let most = 0;
    let calls = 0;
    const task = async () => {
      calls++;
      inFlight++;
      most = Math.max(most, inFlight);
      await new Promise((r) => setTimeout(r, 2500));
      inFlight--;
      if (calls === 1) throw new Error("service down");
    };
    const p = new Poller(task, 1000, timers, vis);
    p.start();
    // A hide and show during a run must not start a second one.
    await vi.advanceTimersByTimeAsync(100);
    vis.set(true);
    vis.set(false);
    p.refresh();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(most).toBe(1);
    // 0-2.5 s first run, refresh queued: 2.5-5 s, then 6-8.5 s, and 9.5 s on.
    expect(calls).toBe(4);
    p.stop();
  });

  it("a run that ends after stop schedules nothing", async () => {
    const vis = new FakeVisibility();
    let calls = 0;
    const task = () => {
      calls++;
      return new Promise((r) => setTimeout(r, 500));
    };
    const p = new Poller(task, 1000, timers, vis);
    p.start();
    await vi.advanceTimersByTimeAsync(100);
    p.stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls).toBe(1);
  });
});
