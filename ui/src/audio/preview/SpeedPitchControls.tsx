// The panel's speed and pitch column: the two sliders, their buttons (a click resets, a double
// click types a value) and the link between pitch and rate.
import { memo } from 'react';
import { parseTypedPitch, parseTypedRate, roundPitch, SLIDER_RATE_MAX, SLIDER_RATE_MIN } from '../previewSettings';
import type { PreviewCommands } from './commands';
import { usePreview, type PreviewStore } from './previewStore';
import { fill, useResetOrEdit, ValueEditor } from './valueControls';

export const SpeedPitchControls = memo(function SpeedPitchControls({ store, commands }: { store: PreviewStore; commands: PreviewCommands }) {
  const rate = usePreview(store, (s) => s.rate);
  const pitch = usePreview(store, (s) => s.pitch);
  const preservePitch = usePreview(store, (s) => s.preservePitch);
  const editing = usePreview(store, (s) => s.editing);
  const dispatch = store.dispatch;
  const applyRate = (r: number) => dispatch({ type: 'setRate', rate: r, store: 'now' });
  const applyPitch = (p: number) => dispatch({ type: 'setPitch', pitch: p, store: 'now' });
  const rateButton = useResetOrEdit(() => applyRate(1), () => dispatch({ type: 'edit', which: 'rate' }));
  const pitchButton = useResetOrEdit(() => applyPitch(0), () => dispatch({ type: 'edit', which: 'pitch' }));
  const linked = !preservePitch;
  return (
    <div className="flex shrink-0 flex-col gap-1 text-xs">
      <div className="flex items-center gap-1" title={`Speed: ${rate.toFixed(2)}x\nDouble-click to type a value`}>
        <input
          type="range"
          className="velmo-preview-slider w-20"
          style={fill(Math.min(SLIDER_RATE_MAX, Math.max(SLIDER_RATE_MIN, rate)), SLIDER_RATE_MIN, SLIDER_RATE_MAX)}
          min={SLIDER_RATE_MIN}
          max={SLIDER_RATE_MAX}
          step={0.05}
          value={Math.min(SLIDER_RATE_MAX, Math.max(SLIDER_RATE_MIN, rate))}
          aria-label="Speed"
          onChange={(e) => applyRate(Number(e.target.value))}
        />
        {editing === 'rate' ? (
          <ValueEditor
            initial={rate.toFixed(2)}
            label="Speed value"
            onDone={(text) => {
              dispatch({ type: 'edit', which: null });
              if (text === null) return;
              const r = parseTypedRate(text);
              if (r !== null) applyRate(r);
            }}
          />
        ) : (
          <button
            type="button"
            className={`velmo-rate-button w-12 rounded px-1 font-mono ${rate === 1 ? 'text-velmo-muted' : 'text-velmo-blue'}`}
            title="Click to reset, double-click to edit"
            {...rateButton}
          >
            {rate.toFixed(2)}x
          </button>
        )}
      </div>
      <div
        className={`flex items-center gap-1 ${linked ? 'opacity-50' : ''}`}
        title={
          linked
            ? 'Pitch is linked to rate (tape-speed). Turn off “Link pitch & rate” to set pitch independently.'
            : `Pitch: ${pitch > 0 ? '+' : ''}${pitch.toFixed(2)} semitones\nDouble-click to type a value`
        }
      >
        <input
          type="range"
          className="velmo-preview-slider w-20"
          style={fill(pitch, -12, 12)}
          min={-12}
          max={12}
          step={0.01}
          value={pitch}
          disabled={linked}
          aria-label="Pitch"
          onChange={(e) => applyPitch(roundPitch(Number(e.target.value)))}
        />
        {editing === 'pitch' ? (
          <ValueEditor
            initial={String(pitch)}
            label="Pitch value"
            onDone={(text) => {
              dispatch({ type: 'edit', which: null });
              if (text === null) return;
              const p = parseTypedPitch(text);
              if (p !== null) applyPitch(p);
            }}
          />
        ) : (
          <button
            type="button"
            className={`velmo-pitch-button w-12 rounded px-1 font-mono ${pitch === 0 ? 'text-velmo-muted' : 'text-velmo-blue'}`}
            title="Click to reset, double-click to edit"
            disabled={linked}
            {...pitchButton}
          >
            {pitch > 0 ? '+' : ''}
            {pitch.toFixed(2)}
          </button>
        )}
      </div>
      <label
        className="flex items-center gap-1"
        title="When on, pitch and rate move together (tape-speed) and the pitch slider is disabled. When off, rate keeps pitch and the pitch slider shifts pitch independently."
      >
        <input type="checkbox" className="velmo-checkbox" checked={linked} onChange={commands.togglePreservePitch} />
        Link pitch &amp; rate
      </label>
    </div>
  );
});
