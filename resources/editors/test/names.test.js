import test from 'node:test';
import assert from 'node:assert/strict';
import { parseQuery, pageInputs, splitName, outName } from '../lib/names.js';

test('page addresses give the input files, names with commas and dots included', () => {
  const q = parseQuery('?to=docx&ids=0,1&names=a%2C%20b%2Etxt,R%C3%A9sum%C3%A9%2D1%2Epdf&kinds=text,pdf&glass=1&auto=1');
  assert.equal(q.get('to'), 'docx');
  assert.equal(q.get('auto'), '1');
  assert.deepEqual(pageInputs(q), [{ index: 0, name: 'a, b.txt', kind: 'text' }, { index: 1, name: 'Résumé-1.pdf', kind: 'pdf' }]);
  assert.deepEqual(pageInputs(parseQuery('?id=0&name=clip%2Emov&job=trim&glass=1')), [{ index: 0, name: 'clip.mov', kind: '' }]);
  assert.equal(parseQuery('?tool=split&tool=x').get('tool'), 'split', 'the first value wins');
  assert.deepEqual(pageInputs(parseQuery('?glass=1')), []);
});

test('names split at the last dot; a leading dot starts no extension', () => {
  assert.deepEqual(splitName('a.tar.gz'), { stem: 'a.tar', ext: 'gz' });
  assert.deepEqual(splitName('.env'), { stem: '.env', ext: '' });
  assert.equal(outName('notes.md', 'docx'), 'notes.docx');
  assert.equal(outName('clip', 'mp4', ' trimmed'), 'clip trimmed.mp4');
});
