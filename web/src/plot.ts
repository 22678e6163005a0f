import { type RefObject } from "preact";
import { useEffect, useRef } from "preact/hooks";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";

// The theme's colours the charts draw with.
export interface PlotColours {
  up: string;
  down: string;
  muted: string;
}

// A uPlot chart in `box`, as wide as the box and resized with the window;
// made again when `deps` change, destroyed with the component.
export function usePlot(
  box: RefObject<HTMLDivElement | null>,
  height: number,
  make: (c: PlotColours) => { opts: Omit<uPlot.Options, "width" | "height">; data: uPlot.AlignedData },
  deps: unknown[],
): RefObject<uPlot | null> {
  const plot = useRef<uPlot | null>(null);
  useEffect(() => {
    if (!box.current) return;
    const css = getComputedStyle(document.documentElement);
    const colours = {
      up: css.getPropertyValue("--up").trim() || "#2a7",
      down: css.getPropertyValue("--down").trim() || "#27c",
      muted: css.getPropertyValue("--muted").trim(),
    };
    const width = () => Math.max(200, box.current?.clientWidth ?? 300);
    const { opts, data } = make(colours);
    plot.current = new uPlot({ ...opts, width: width(), height } as uPlot.Options, data, box.current);
    const onResize = () => plot.current?.setSize({ width: width(), height });
    window.addEventListener("resize", onResize);
    return () => {
      window.removeEventListener("resize", onResize);
      plot.current?.destroy();
      plot.current = null;
    };
  }, deps);
  return plot;
}
