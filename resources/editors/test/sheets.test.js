import test from 'node:test';
import assert from 'node:assert/strict';
import { convertFile } from '../lib/convert.js';
import { XLSX } from '../lib/sheets.js';
import { pdfLayout } from '../lib/pdfread.js';
import { enc } from './helpers.js';

const CSV = 'name,qty,price\n"Smith, J",3,4.50\nÄrger,12,0.99\n';
const csv = { name: 'stock.csv', bytes: enc(CSV) };
const rows = (bytes) => {
  const book = XLSX.read(bytes, { type: 'array' });
  return XLSX.utils.sheet_to_json(book.Sheets[book.SheetNames[0]], { header: 1, raw: true });
};

test('CSV becomes XLSX, ODS and XLS that SheetJS reads back with numbers as numbers', async () => {
  for (const to of ['xlsx', 'ods', 'xls']) {
    const [out] = await convertFile(csv, to);
    assert.equal(out.name, `stock.${to}`);
    assert.deepEqual(rows(out.bytes), [['name', 'qty', 'price'], ['Smith, J', 3, 4.5], ['Ärger', 12, 0.99]], to);
  }
  const [xlsx] = await convertFile(csv, 'xlsx');
  assert.equal(new TextDecoder().decode(xlsx.bytes.slice(0, 2)), 'PK');
});

test('TSV and CSV turn into each other; a book of two sheets gives one CSV a sheet', async () => {
  const [tsv] = await convertFile(csv, 'tsv');
  assert.equal(new TextDecoder().decode(tsv.bytes), 'name\tqty\tprice\nSmith, J\t3\t4.50\nÄrger\t12\t0.99\n');
  const [back] = await convertFile({ name: 'stock.tsv', bytes: tsv.bytes }, 'csv');
  assert.equal(new TextDecoder().decode(back.bytes), CSV);

  const book = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet([['a', 1]]), 'One');
  XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet([['b', 2]]), 'Two');
  const bytes = new Uint8Array(XLSX.write(book, { type: 'array', bookType: 'xlsx' }));
  const outs = await convertFile({ name: 'book.xlsx', bytes }, 'csv');
  assert.deepEqual(outs.map((o) => [o.name, new TextDecoder().decode(o.bytes)]), [['book - One.csv', 'a,1\n'], ['book - Two.csv', 'b,2\n']]);
});

test('a sheet becomes a PDF table whose cells read back in rows', async () => {
  const [pdf] = await convertFile(csv, 'pdf');
  const [page] = await pdfLayout(pdf.bytes);
  assert.deepEqual(page.lines.map((l) => l.cells.map((c) => c.text)), [['name', 'qty', 'price'], ['Smith, J', '3', '4.50'], ['Ärger', '12', '0.99']]);
});

test('a damaged or empty sheet is refused with a sentence', async () => {
  await assert.rejects(convertFile({ name: 'x.xlsx', bytes: enc('PK\u0003\u0004garbage') }, 'csv'), { message: "x.xlsx: this XLSX file can't be read as a spreadsheet." });
  await assert.rejects(convertFile({ name: 'e.csv', bytes: enc('') }, 'pdf'), { message: 'e.csv: this spreadsheet is empty.' });
});
