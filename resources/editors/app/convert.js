// The convert page: each input into the target named by ?to=, saved beside it; in the hidden
// automatic window it runs at once and closes itself.
import { auto, close, fail, inputs, query, readInput, save } from '../lib/bridge.js';
import { convertFile } from '../lib/convert.js';
import { sentence } from '../lib/names.js';
import { $, loadMedia, progress, say, setup } from './ui.js';

const to = (query.get('to') || '').toLowerCase();
setup(`Making ${to.toUpperCase() || 'a copy'}`);
if (auto) document.body.classList.add('glass');

async function run() {
  const done = [];
  const failed = [];
  for (const [i, file] of inputs.entries()) {
    say(`${file.name} → ${to.toUpperCase()}${inputs.length > 1 ? ` (${i + 1} of ${inputs.length})` : ''}`);
    try {
      const bytes = await readInput(file);
      const outs = await convertFile({ name: file.name, bytes }, to, { media: loadMedia });
      for (const out of outs) done.push(await save(file, out.name, out.bytes));
    } catch (e) {
      failed.push(sentence(e, file.name));
    }
  }
  progress(null);
  if (failed.length) {
    await fail(failed.join(' '));
    say(failed.join(' '), 'bad');
  } else if (done.length) {
    say(done.length === 1 ? `Saved as ${done[0]}` : `Saved ${done.length} files`, 'good');
  }
  if (auto) await close();
  else $('#close').hidden = false;
}

if (inputs.length) run();
