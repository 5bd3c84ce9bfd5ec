// Spreadsheets (csv, tsv, ods, xlsx, xls) read with SheetJS and written as XLSX, PDF, CSV, ODS, TSV, XLS.
import * as XLSXns from 'xlsx';
import { rowsToPdf } from './pdfwrite.js';
import { decodeText } from './text.js';
import { UserError } from './names.js';

const XLSX = XLSXns.read ? XLSXns : XLSXns.default;
export { XLSX };

export const SHEET_IN = ['csv', 'tsv', 'ods', 'xlsx', 'xls'];
export const SHEET_OUT = ['xlsx', 'pdf', 'csv', 'ods', 'tsv', 'xls'];
const BOOK = { xlsx: 'xlsx', ods: 'ods', xls: 'biff8' };

export function readBook(bytes, ext) {
  try {
    if (ext === 'csv' || ext === 'tsv') {
      return XLSX.read(decodeText(bytes), { type: 'string', FS: ext === 'tsv' ? '\t' : undefined, raw: false, dense: true });
    }
    return XLSX.read(bytes, { type: 'array', dense: true });
  } catch (e) {
    throw new UserError(`This ${ext.toUpperCase()} file can't be read as a spreadsheet.`);
  }
}

export function sheetRows(book, name) {
  return XLSX.utils.sheet_to_json(book.Sheets[name], { header: 1, raw: false, defval: '', blankrows: false });
}

// Several outputs for the one-sheet formats when the book has more than one sheet.
export async function writeBook(book, to, stem) {
  if (BOOK[to]) {
    return [{ name: `${stem}.${to}`, bytes: new Uint8Array(XLSX.write(book, { type: 'array', bookType: BOOK[to], compression: true })) }];
  }
  if (to === 'csv' || to === 'tsv') {
    const names = book.SheetNames;
    return names.map((n) => {
      const text = XLSX.utils.sheet_to_csv(book.Sheets[n], { FS: to === 'tsv' ? '\t' : ',', blankrows: false });
      return { name: names.length > 1 ? `${stem} - ${n}.${to}` : `${stem}.${to}`, bytes: new TextEncoder().encode(text + '\n') };
    });
  }
  if (to === 'pdf') {
    const sheets = book.SheetNames.map((n) => ({ name: n, rows: sheetRows(book, n) })).filter((s) => s.rows.length);
    if (!sheets.length) throw new UserError('This spreadsheet is empty.');
    return [{ name: `${stem}.pdf`, bytes: await rowsToPdf(sheets, stem) }];
  }
  throw new UserError(`A spreadsheet can't become ${to.toUpperCase()} here.`);
}
