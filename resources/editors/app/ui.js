// What every tool page shares: its frame, status line, busy state and keys.
import { close, fail, inputs } from '../lib/bridge.js';
import { sentence } from '../lib/names.js';

export const $ = (sel, root = document) => root.querySelector(sel);
export const el = (tag, props = {}, ...kids) => {
  const e = Object.assign(document.createElement(tag), props);
  for (const k of kids) e.append(k);
  return e;
};

const status = () => $('#status');

export function say(text, kind = '') {
  const s = status();
  if (!s) return;
  s.textContent = text;
  s.className = `status ${kind}`;
}

export function progress(fraction) {
  const bar = $('#progress');
  if (!bar) return;
  bar.hidden = fraction === null;
  if (fraction !== null) bar.value = fraction;
}

let busy = false;
// Runs one job with the page locked; a failure is shown and posted to the window.
export async function job(label, fn) {
  if (busy) return undefined;
  busy = true;
  document.body.classList.add('busy');
  say(label);
  try {
    const r = await fn();
    return r;
  } catch (e) {
    const text = sentence(e, inputs[0]?.name);
    say(text, 'bad');
    await fail(text);
    return undefined;
  } finally {
    busy = false;
    document.body.classList.remove('busy');
    progress(null);
  }
}

// The box an element of the main area may fill without the page scrolling: the main area less
// whatever else stands in it; with `alone`, all of it (for a view the page scrolls to).
export function room(el, alone = false) {
  const main = el.closest('main');
  if (!main) return { width: innerWidth, height: innerHeight };
  const css = getComputedStyle(main);
  const px = (v) => parseFloat(v) || 0;
  let height = main.clientHeight - px(css.paddingTop) - px(css.paddingBottom);
  if (!alone) {
    const shown = [...main.children].filter((c) => c.getClientRects().length);
    for (const c of shown) if (!c.contains(el)) height -= c.offsetHeight;
    height -= px(css.rowGap) * Math.max(0, shown.length - 1);
  }
  return { width: Math.max(main.clientWidth - px(css.paddingLeft) - px(css.paddingRight), 40), height: Math.max(height, 40) };
}

export function saved(names) {
  say(names.length === 1 ? `Saved as ${names[0]}` : `Saved ${names.length} files`, 'good');
}

export function setup(title) {
  document.title = title;
  const h = $('#title');
  if (h) h.textContent = title;
  const sub = $('#files');
  if (sub) sub.textContent = inputs.map((f) => f.name).join(', ');
  $('#close')?.addEventListener('click', () => close());
  addEventListener('keydown', (e) => {
    if (e.key === 'Escape') { e.preventDefault(); close(); }
    if ((e.key === 'Enter' && (e.metaKey || e.ctrlKey)) || (e.key === 's' && (e.metaKey || e.ctrlKey))) {
      e.preventDefault();
      $('[data-primary]:not([disabled])')?.click();
    }
  });
  if (!inputs.length) {
    say('No file was given to this page.', 'bad');
    fail('No file was given to this page.');
  }
}

// Browser pieces for FFmpeg: the core module and its wasm, both from the bundle.
let media;
export function loadMedia() {
  media ??= (async () => {
    say('Loading the media engine…');
    const [{ default: create }, { Media }] = await Promise.all([import('@ffmpeg/core'), import('../lib/media.js')]);
    const r = await fetch(new URL('../vendor/ffmpeg/ffmpeg-core.wasm', import.meta.url));
    if (!r.ok) throw new Error('the media engine is missing from the app');
    const m = await Media.load(create, await r.arrayBuffer());
    m.onProgress((p) => progress(p));
    return m;
  })();
  return media;
}

// Keeps a drag going outside the element; a pointer the platform does not know is simply not held.
export function capture(target, e) {
  try { target.setPointerCapture(e.pointerId); } catch { /* not a live pointer */ }
}
