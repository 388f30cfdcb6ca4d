// Feedback on NOT terms in a query: what the sidecar will exclude, and words that look like an
// attempted exclusion written another way.

function tokens(text: string): Array<{ text: string; quoted: boolean }> {
  const out: Array<{ text: string; quoted: boolean }> = [];
  const re = /"[^"]*"|\S+/g;
  let m: RegExpExecArray | null;
  while ((m = re.exec(text)) !== null) {
    const t = m[0];
    out.push({ text: t, quoted: t.length >= 2 && t.startsWith('"') && t.endsWith('"') });
  }
  return out;
}

const unquote = (t: string) => t.replace(/^"/, '').replace(/"$/, '');

export function parseNotTerms(text: string): string[] {
  const t = tokens(text);
  const out: string[] = [];
  for (let i = 0; i < t.length; i++) {
    if (t[i].text === 'NOT' && i + 1 < t.length) {
      out.push(unquote(t[i + 1].text));
      i++;
    }
  }
  return out;
}

export function suggestNotTerms(text: string): string[] {
  const t = tokens(text);
  const out: string[] = [];
  for (let i = 0; i < t.length; i++) {
    const tok = t[i];
    if (tok.quoted) continue;
    if (tok.text === 'NOT') {
      i++;
      continue;
    }
    if (tok.text.toLowerCase() === 'not' && i + 1 < t.length) {
      out.push(t[i + 1].text);
      i++;
      continue;
    }
    const m = /^-+([A-Za-z\p{L}].*)$/u.exec(tok.text);
    if (m) out.push(m[1]);
  }
  return [...new Set(out)];
}

export interface NotFeedback {
  /** Terms the query excludes (shown highlighted). */
  excluded: string[];
  /** Words that look like an attempted exclusion, each to be written "NOT " + word. */
  suggested: string[];
  /** The line as plain text, also its tooltip. */
  title: string;
}

export function notFeedback(text: string): NotFeedback | null {
  const excluded = parseNotTerms(text);
  const suggested = suggestNotTerms(text);
  if (!excluded.length && !suggested.length) return null;
  const titles: string[] = [];
  if (excluded.length) titles.push('Excluding ' + excluded.join(', '));
  if (suggested.length) titles.push('Did you mean ' + suggested.map((w) => 'NOT ' + w).join(', ') + '? Use uppercase NOT to exclude.');
  return { excluded, suggested, title: titles.join(' · ') };
}
