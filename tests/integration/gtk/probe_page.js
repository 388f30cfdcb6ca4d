// The probe page: exercises the bridge of the GTK host and reports what it saw to the probe.
const events = [];
let burstWaiter = null;
window.__velmoEvent = (name, payload) => {
  events.push([name, payload]);
  if (name === 'window:file-drop') report({ kind: 'drop', payload });
  if (name === 'burst' && burstWaiter) burstWaiter();
};

// Like the application's page: file drops are taken by the page, never a navigation.
document.addEventListener('dragover', (e) => e.preventDefault());
document.addEventListener('drop', (e) => e.preventDefault());

async function call(name, body) {
  const init = { method: 'POST' };
  if (body !== undefined) init.body = typeof body === 'string' ? body : JSON.stringify(body);
  const r = await fetch('/ipc/' + encodeURIComponent(name), init);
  const bytes = new Uint8Array(await r.arrayBuffer());
  return {
    status: r.status,
    type: r.headers.get('content-type'),
    text: new TextDecoder().decode(bytes),
    bytes: Array.from(bytes),
  };
}

function report(obj) {
  return fetch('/ipc/report', { method: 'POST', body: JSON.stringify(obj) });
}

async function checks() {
  const r = {};
  r.href = location.href;
  r.title = document.title;
  r.inlineRan = !!window.__inlineRan;
  r.secure = window.isSecureContext;
  r.echo = await call('echo', { a: 1, s: 'ünï ✓ \u2028', nested: { x: [1, 2] } });
  r.emptyBody = await call('echo');
  r.bytes = await call('bytes', {});
  r.rejectText = await call('reject_text', {});
  r.rejectObj = await call('reject_obj', {});
  r.unknown = await call('no_such_command', {});
  r.badBody = await call('echo', '[1,2]');
  r.plugin = await call('plugin:dialog|open', {});
  r.getMethod = (await fetch('/ipc/echo')).status;
  r.brotli = await (await fetch('/brotli.txt')).text();
  r.missingAsset = (await fetch('/no-such-file.css')).status;
  // Answers coming back from other threads, out of order, each to its own call.
  const ids = Array.from({ length: 20 }, (_, i) => i);
  const later = await Promise.all(ids.map((i) => call('later', { id: i, delayMs: (i * 7) % 20 })));
  r.later = later.map((x) => (x.status === 200 ? JSON.parse(x.text).id : -1));
  // A burst of events from another thread arrives complete and in order.
  const count = 300;
  const done = new Promise((resolve) => {
    burstWaiter = () => {
      if (events.filter((e) => e[0] === 'burst').length >= count) resolve();
    };
  });
  await call('emit_burst', { count });
  await Promise.race([done, new Promise((res) => setTimeout(res, 5000))]);
  r.burst = events.filter((e) => e[0] === 'burst').map((e) => e[1].i);
  r.early = events.filter((e) => e[0] === 'early').map((e) => e[1]);
  r.stored = localStorage.getItem('velmo-probe');
  localStorage.setItem('velmo-probe', 'kept');
  await report({ kind: 'results', results: r });
}

// The probe times the loop from the arrivals of the calls; the first 50 warm up.
async function benchGreet(rounds) {
  for (let i = 0; i < rounds + 51; i++) {
    const res = await fetch('/ipc/greet', { method: 'POST', body: '{"name":"x"}' });
    await res.json();
  }
  await report({ kind: 'greet' });
}

const mode = document.documentElement.dataset.mode;
if (mode === 'frame') {
  requestAnimationFrame(() => report({ kind: 'frame' }));
} else if (mode === 'idle') {
  report({ kind: 'loaded' });
} else if (mode && mode.startsWith('greet:')) {
  benchGreet(Number(mode.slice(6)));
} else {
  checks().catch((e) => report({ kind: 'error', message: String(e && e.stack || e) }));
}
