// Which components React drew, for tests that check that an update leaves a part of the page alone.
// React reports each commit to a developer-tools hook when one is installed before react-dom loads;
// the test setup imports this module first. A component drew in a commit when its fiber did work
// and is not one the previous commit already held (a subtree React skipped keeps its old fibers).

interface Fiber {
  tag: number;
  type: unknown;
  flags: number;
  child: Fiber | null;
  sibling: Fiber | null;
}

// Function, class, forward-ref, memo and simple memo components.
const COMPONENT_TAGS = new Set([0, 1, 11, 14, 15]);
const PERFORMED_WORK = 1;

function nameOf(fiber: Fiber): string | null {
  type Named = { displayName?: string; name?: string };
  const t = fiber.type as (Named & { type?: Named; render?: Named }) | null;
  if (typeof t === 'function') return (t as Named).displayName || (t as Named).name || null;
  const inner = t?.type ?? t?.render;
  return inner ? inner.displayName || inner.name || null : null;
}

const listeners = new Set<(names: string[]) => void>();
let previous = new Set<Fiber>();

function onCommit(_id: number, root: { current: Fiber }): void {
  const seen = new Set<Fiber>();
  const drawn: string[] = [];
  const walk = (first: Fiber | null) => {
    for (let f = first; f; f = f.sibling) {
      seen.add(f);
      if (COMPONENT_TAGS.has(f.tag) && f.flags & PERFORMED_WORK && !previous.has(f)) {
        const name = nameOf(f);
        if (name) drawn.push(name);
      }
      walk(f.child);
    }
  };
  walk(root.current.child);
  previous = seen;
  for (const l of listeners) l(drawn);
}

const g = globalThis as { __REACT_DEVTOOLS_GLOBAL_HOOK__?: unknown };
g.__REACT_DEVTOOLS_GLOBAL_HOOK__ ??= {
  supportsFiber: true,
  isDisabled: false,
  renderers: new Map(),
  inject: () => 1,
  checkDCE: () => {},
  onScheduleFiberRoot: () => {},
  onCommitFiberRoot: onCommit,
  onPostCommitFiberRoot: () => {},
  onCommitFiberUnmount: () => {},
};

/** Starts recording; `drawn()` answers how often each component drew since, `stop()` ends it. */
export function recordRenders(): { drawn(): Map<string, number>; stop(): void } {
  const counts = new Map<string, number>();
  const listener = (names: string[]) => {
    for (const n of names) counts.set(n, (counts.get(n) ?? 0) + 1);
  };
  listeners.add(listener);
  return { drawn: () => new Map(counts), stop: () => void listeners.delete(listener) };
}
