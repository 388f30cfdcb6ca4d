// What the page asks the back end: a recorder of its /ipc calls, and a poll for a condition.

/** Every /ipc call of the page: name, parsed arguments and (once answered) the parsed answer. */
export function recordIpc(page) {
  const calls = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (!u.pathname.startsWith('/ipc/')) return;
    let args = {};
    try {
      args = JSON.parse(req.postData() ?? '{}');
    } catch {
      /* not JSON */
    }
    const entry = { name: decodeURIComponent(u.pathname.slice(5)), args, at: Date.now(), status: null, answer: undefined };
    calls.push(entry);
    req
      .response()
      .then(async (res) => {
        if (!res) return;
        const type = res.headers()['content-type'] ?? '';
        if (type.startsWith('application/json')) entry.answer = JSON.parse((await res.text()) || 'null');
        else entry.answer = { bytes: (await res.body()).length };
        entry.status = res.status();
      })
      .catch(() => {});
  });
  return calls;
}

export async function until(predicate, timeout = 15_000, step = 50) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await predicate();
    if (v) return v;
    if (Date.now() > end) return v;
    await new Promise((r) => setTimeout(r, step));
  }
}
