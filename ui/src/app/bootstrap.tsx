import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import '../styles/global.css';
import { hasBridge, invoke, listen } from '../bridge';

function PreliminaryRoot() {
  const [greeting, setGreeting] = useState<string | null>(null);
  const [fault, setFault] = useState<{ kind: string; detail: string } | null>(null);
  useEffect(() => {
    if (!hasBridge()) return;
    let off: (() => void) | null = null;
    let live = true;
    void listen<{ kind?: unknown; detail?: unknown }>('startup:fault', (p) => {
      if (p && typeof p.kind === 'string' && p.kind) setFault({ kind: p.kind, detail: typeof p.detail === 'string' ? p.detail : '' });
    }).then((u) => {
      if (live) off = u;
      else u();
    });
    invoke<string>('greet', { name: 'Velmo' }).then((g) => setGreeting(String(g)), () => {});
    return () => {
      live = false;
      off?.();
    };
  }, []);
  return (
    <main className="flex h-full flex-col items-center justify-center gap-2">
      <h1 className="font-display text-3xl">Velmo Search</h1>
      {greeting !== null && <p data-testid="greeting">{greeting}</p>}
      {fault && (
        <p role="alert" className="text-velmo-orange">
          {fault.kind}: {fault.detail}
        </p>
      )}
    </main>
  );
}

export async function bootstrapPage(): Promise<void> {
  const el = document.getElementById('root');
  if (!el) return;
  createRoot(el).render(
    <StrictMode>
      <PreliminaryRoot />
    </StrictMode>,
  );
}
