// The page's one replay handler: the most recently mounted waveform view registers a rebuild of
// itself here, so that the "Play again" alert can reload the file that did not play.
let holder: { rebuild: () => void } | null = null;

/** Registers `rebuild`; the returned function empties the slot only while this holder still owns it. */
export function holdReplaySlot(rebuild: () => void): () => void {
  const mine = { rebuild };
  holder = mine;
  return () => {
    if (holder === mine) holder = null;
  };
}

/** Calls the registered rebuild; answers whether a view held the slot. */
export function callReplaySlot(): boolean {
  if (!holder) return false;
  holder.rebuild();
  return true;
}
