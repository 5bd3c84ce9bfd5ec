// One input made into one target format; the page hands the results to the save route.
import { extOf, splitName, UserError } from './names.js';
import { SHEET_IN, SHEET_OUT, readBook, writeBook } from './sheets.js';
import { TEXT_IN, TEXT_OUT, readText, writeText } from './text.js';
import { VIDEO, AUDIO, MEDIA_OUT } from './media.js';

export const PDF_OUT = ['docx', 'pptx', 'xlsx'];

export function family(name) {
  const ext = extOf(name);
  if (SHEET_IN.includes(ext)) return 'sheet';
  if (TEXT_IN.includes(ext)) return 'text';
  if (ext === 'pdf') return 'pdf';
  if (VIDEO.includes(ext) || AUDIO.includes(ext)) return 'media';
  return 'other';
}

const OUT = { sheet: SHEET_OUT, text: TEXT_OUT, pdf: PDF_OUT, media: MEDIA_OUT };

// env.media(): a Media runner, loaded only when a sound or video file comes.
export async function convertFile(file, target, env = {}) {
  const to = String(target || '').toLowerCase();
  const ext = extOf(file.name);
  const fam = family(file.name);
  const { stem } = splitName(file.name);
  if (!OUT[fam] || !OUT[fam].includes(to)) throw new UserError(`${file.name} can't become ${to.toUpperCase() || 'that'} here.`);
  if (ext === to) throw new UserError(`${file.name} already is ${to.toUpperCase()}.`);
  try {
    if (fam === 'sheet') return await writeBook(readBook(file.bytes, ext), to, stem);
    if (fam === 'text') return [{ name: `${stem}.${to}`, bytes: await writeText(await readText(file.bytes, ext), to, stem) }];
    if (fam === 'pdf') {
      const { pdfLayout, layoutToDocx, layoutToPptx, layoutToXlsx } = await import('./pdfread.js');
      const pages = await pdfLayout(file.bytes);
      const bytes = to === 'docx' ? await layoutToDocx(pages, stem) : to === 'pptx' ? await layoutToPptx(pages, stem) : layoutToXlsx(pages);
      return [{ name: `${stem}.${to}`, bytes }];
    }
    const media = await env.media();
    return [await media.convert(file, to)];
  } catch (e) {
    if (e instanceof UserError) throw new UserError(e.message.startsWith(file.name) ? e.message : `${file.name}: ${lower(e.message)}`);
    throw e;
  }
}

const lower = (s) => s.charAt(0).toLowerCase() + s.slice(1);
