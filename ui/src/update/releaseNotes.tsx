// Release notes are outside text: a tiny subset of markup is recognised (bullets, headings, bold
// spans, code spans) and everything is rendered as text nodes, never as HTML.
import type { ReactNode } from 'react';

function inline(text: string, keyBase: string): ReactNode[] {
  const out: ReactNode[] = [];
  const pattern = /\*\*(.+?)\*\*|`([^`]+)`/g;
  let last = 0;
  let m: RegExpExecArray | null;
  let i = 0;
  while ((m = pattern.exec(text)) !== null) {
    if (m.index > last) out.push(text.slice(last, m.index));
    if (m[1] !== undefined) out.push(<strong key={`${keyBase}-b${i++}`}>{m[1]}</strong>);
    else out.push(
      <code key={`${keyBase}-c${i++}`} className="font-mono text-velmo-blue">
        {m[2]}
      </code>,
    );
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

export function renderReleaseNotes(notes: string): ReactNode {
  const trimmed = notes.trim();
  if (!trimmed) return null;
  const blocks: ReactNode[] = [];
  let list: ReactNode[] | null = null;
  let k = 0;
  const closeList = () => {
    if (list) {
      blocks.push(
        <ul key={`ul${k++}`} className="ml-4 list-disc">
          {list}
        </ul>,
      );
      list = null;
    }
  };
  for (const raw of trimmed.split(/\r?\n/)) {
    const line = raw.replace(/\s+$/, '');
    const bullet = /^\s*[-*]\s+(.+)$/.exec(line);
    if (bullet) {
      (list ??= []).push(<li key={`li${k++}`}>{inline(bullet[1], `li${k}`)}</li>);
      continue;
    }
    closeList();
    const heading = /^(#{1,3})\s+(.+)$/.exec(line);
    if (heading) {
      blocks.push(
        <p key={`h${k++}`} className={`font-bold ${heading[1].length === 1 ? 'text-base' : 'text-sm'}`}>
          {inline(heading[2], `h${k}`)}
        </p>,
      );
    } else if (line.trim() !== '') {
      blocks.push(<p key={`p${k++}`}>{inline(line, `p${k}`)}</p>);
    }
  }
  closeList();
  return (
    <div className="velmo-release-notes max-h-[224px] space-y-1.5 overflow-y-auto rounded border border-velmo-border bg-velmo-bg p-3 text-sm">
      {blocks}
    </div>
  );
}
