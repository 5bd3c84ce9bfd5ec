// Media tools and the media editor: trim, mute, join, each, and making MP4, MP3, M4A or WAV.
// media-tools.html takes ?tool=, edit-media.html ?job= (none: every tool).
import { inputs, query, readInput, save } from '../lib/bridge.js';
import { formatTime, isVideo, parseTime } from '../lib/media.js';
import { UserError } from '../lib/names.js';
import { $, el, job, loadMedia, saved, say, setup } from './ui.js';

const JOBS = ['trim', 'mute', 'join', 'each'];
const asked = query.get('job') ?? query.get('tool');
const mode = JOBS.includes(asked) ? asked : inputs.length > 1 ? 'each' : 'edit';
setup({ trim: 'Trim', mute: 'Mute', join: 'Join', each: 'Edit each', edit: 'Edit' }[mode]);

const files = inputs.map((f) => ({ ...f, bytes: null, url: null }));
let current = 0;
const player = $('#player');
const controls = $('#controls');
const list = $('#list');

async function bytesOf(f) {
  f.bytes ??= await readInput(f);
  return f.bytes;
}

function showList() {
  list.hidden = files.length < 2;
  list.replaceChildren(...files.map((f, i) => {
    const li = el('li', { className: i === current ? 'sel' : '', tabIndex: 0 }, el('span', { textContent: `${i + 1}.` }), el('span', { textContent: f.name }));
    li.onclick = () => pick(i);
    li.onkeydown = (e) => { if (e.key === 'Enter') pick(i); };
    return li;
  }));
}

async function pick(i) {
  current = i;
  showList();
  const f = files[i];
  try {
    f.url ??= URL.createObjectURL(new Blob([await bytesOf(f)]));
  } catch (e) { say(e.message, 'bad'); return; }
  const m = el(isVideo(f.name) ? 'video' : 'audio', { controls: true, src: f.url, preload: 'metadata' });
  m.onerror = () => say(`${f.name} doesn't play here, but it can still be edited.`);
  // An empty End means the end of the clip: show how long that is once the player knows.
  m.onloadedmetadata = () => { end.input.placeholder = Number.isFinite(m.duration) ? formatTime(m.duration) : ''; };
  player.replaceChildren(m);
}

const media = () => player.querySelector('video, audio');
const timeField = (label, placeholder) => {
  const input = el('input', { type: 'text', size: 8, placeholder });
  const set = el('button', { textContent: 'Now', title: 'Take the player’s position', onclick: () => { if (media()) input.value = formatTime(media().currentTime); } });
  return { input, row: el('label', { className: 'row' }, label, input, set) };
};

const start = timeField('Start ', '0:00');
const end = timeField('End ', '');
const target = el('select', { title: 'Make' }, ...['MP4', 'MP3', 'M4A', 'WAV'].map((t) => el('option', { textContent: t })));

async function each(fn) {
  const names = [];
  const m = await loadMedia();
  for (const [i, f] of files.entries()) {
    if (mode !== 'each' && i !== current) continue;
    say(`${f.name}…`);
    const out = await fn(m, { name: f.name, bytes: await bytesOf(f) });
    names.push(await save(f, out.name, out.bytes));
  }
  saved(names);
}

const times = () => {
  const s = start.input.value.trim() ? parseTime(start.input.value) : 0;
  const dur = media()?.duration;
  const e = end.input.value.trim() ? parseTime(end.input.value) : Number.isFinite(dur) ? dur : NaN;
  if (!Number.isFinite(e)) throw new UserError('Give the end time.');
  return [s, e];
};

const actions = {
  trim: () => job('Trimming…', () => { const [s, e] = times(); return each((m, f) => m.trim(f, s, e)); }),
  mute: () => job('Muting…', () => each((m, f) => m.mute(f))),
  convert: () => job(`Making ${target.value}…`, () => each((m, f) => m.convert(f, target.value.toLowerCase()))),
  join: () => job('Joining…', async () => {
    const m = await loadMedia();
    const all = [];
    for (const f of files) all.push({ name: f.name, bytes: await bytesOf(f) });
    const out = await m.join(all);
    saved([await save(files[0], out.name, out.bytes)]);
  }),
};

const button = (text, fn, primary) => el('button', { textContent: text, className: primary ? 'primary' : '', onclick: fn });

function build() {
  const go = $('#go');
  const rows = [];
  if (mode === 'join') {
    rows.push(el('p', { className: 'hint', textContent: 'The files play one after the other in this order; move them with Alt+↑ and Alt+↓.' }));
    go.textContent = 'Join';
    go.onclick = actions.join;
    list.addEventListener('keydown', (e) => {
      if (!e.altKey || (e.key !== 'ArrowUp' && e.key !== 'ArrowDown')) return;
      const to = current + (e.key === 'ArrowUp' ? -1 : 1);
      if (to < 0 || to >= files.length) return;
      [files[current], files[to]] = [files[to], files[current]];
      current = to;
      showList();
      list.children[current].focus();
    });
  } else if (mode === 'trim') {
    rows.push(el('div', { className: 'row' }, start.row, end.row));
    go.textContent = 'Trim';
    go.onclick = actions.trim;
  } else if (mode === 'mute') {
    rows.push(el('p', { className: 'hint', textContent: 'The copy keeps the picture and drops the sound.' }));
    go.textContent = 'Mute';
    go.onclick = actions.mute;
  } else {
    rows.push(el('div', { className: 'row' }, start.row, end.row, button('Trim', actions.trim)));
    rows.push(el('div', { className: 'row' }, button('Mute', actions.mute), el('span', { className: 'hint', textContent: 'or make' }), target, button('Make', actions.convert)));
    if (mode === 'each') rows.push(el('p', { className: 'hint', textContent: 'Each file gets the same change and is saved beside itself.' }));
    go.hidden = true;
  }
  controls.replaceChildren(...rows);
}

if (files.length) {
  build();
  pick(0);
}
