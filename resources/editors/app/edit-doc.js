// The document editor: a DOCX opened as editable text with headings, lists, bold and italic,
// saved again as "<name> edited.docx".
import { inputs, readInput, save } from '../lib/bridge.js';
import { blocksToDocx, docxToBlocks } from '../lib/text.js';
import { blocksToHtmlBody, htmlToBlocks } from '../lib/html.js';
import { extOf, outName, UserError, splitName } from '../lib/names.js';
import { $, el, job, saved, say, setup } from './ui.js';

const file = inputs[0];
setup('Edit document');
const doc = $('#doc');
const controls = $('#controls');
const go = $('#go');

const cmd = (label, title, name, arg) => el('button', { textContent: label, title, onmousedown: (e) => e.preventDefault(), onclick: () => { document.execCommand(name, false, arg); doc.focus(); } });
controls.append(
  cmd('B', 'Bold (Ctrl+B)', 'bold'), cmd('I', 'Italic (Ctrl+I)', 'italic'),
  cmd('H1', 'Heading', 'formatBlock', 'h1'), cmd('H2', 'Subheading', 'formatBlock', 'h2'), cmd('¶', 'Plain paragraph', 'formatBlock', 'p'),
  cmd('•', 'Bulleted list', 'insertUnorderedList'), cmd('1.', 'Numbered list', 'insertOrderedList'),
  cmd('Undo', 'Undo (Ctrl+Z)', 'undo'),
);
doc.contentEditable = 'false';

(async () => {
  if (!file) return;
  go.disabled = true;
  const ok = await job('Opening…', async () => {
    if (extOf(file.name) !== 'docx') throw new UserError(`${file.name}: only DOCX documents can be edited here; make it a DOCX first.`);
    const blocks = await docxToBlocks(await readInput(file));
    doc.innerHTML = blocksToHtmlBody(blocks) || '<p><br></p>';
    return true;
  });
  if (!ok) return;
  say('');
  doc.contentEditable = 'true';
  doc.focus();
  go.disabled = false;
  go.onclick = () => job('Saving…', async () => {
    const blocks = htmlToBlocks(doc.innerHTML);
    const bytes = await blocksToDocx(blocks, splitName(file.name).stem);
    saved([await save(file, outName(file.name, 'docx', ' edited'), bytes)]);
  });
})();
