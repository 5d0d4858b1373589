// docs/protocol.md and boardlink.d.ts describe the same messages, key for
// key, and the same codes; the document names the agent's version.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const doc = readFileSync(join(root, 'docs', 'protocol.md'), 'utf8');
const declarations = ts.createSourceFile('boardlink.d.ts',
  readFileSync(join(here, '..', 'boardlink.d.ts'), 'utf8'), ts.ScriptTarget.Latest, true);

// The document's sections: "### `Name`" and the table that follows, as
// rows of cells with the backticks of the first cell taken off.
function docSections() {
  const sections = new Map();
  let current = null;
  for (const line of doc.split('\n')) {
    const heading = line.match(/^#{3,4} `(\w+)`$/);
    if (heading) {
      current = { rows: [], tableDone: false };
      sections.set(heading[1], current);
      continue;
    }
    if (!current || current.tableDone) continue;
    if (line.startsWith('|')) {
      const cells = line.split('|').slice(1, -1).map((c) => c.trim());
      if (/^-+$/.test(cells[0]) || ['Key', 'Code'].includes(cells[0])) continue;
      current.rows.push([cells[0].replace(/^`|`$/g, ''), ...cells.slice(1)]);
    } else if (current.rows.length) {
      current.tableDone = true;
    }
  }
  return sections;
}

// The declarations: every interface of the Protocol namespace, key ->
// {optional, type}, and every exported union of string literals.
function typeDeclarations() {
  const interfaces = new Map();
  const unions = new Map();
  const visit = (node, inProtocol) => {
    if (ts.isModuleDeclaration(node) && node.name.text === 'Protocol') {
      node.body.statements.forEach((s) => visit(s, true));
      return;
    }
    if (ts.isInterfaceDeclaration(node) && (inProtocol || node.name.text === 'PortEntry')) {
      const members = new Map();
      for (const member of node.members) {
        members.set(member.name.getText(declarations).replace(/'/g, ''),
          { optional: Boolean(member.questionToken), type: member.type.getText(declarations) });
      }
      interfaces.set(node.name.text, members);
    }
    if (ts.isTypeAliasDeclaration(node) && ts.isUnionTypeNode(node.type)
      && node.type.types.every((t) => ts.isLiteralTypeNode(t) && ts.isStringLiteral(t.literal))) {
      unions.set(node.name.text, node.type.types.map((t) => t.literal.text).filter((v) => v !== ''));
    }
  };
  declarations.statements.forEach((s) => visit(s, false));
  return { interfaces, unions };
}

const sections = docSections();
const { interfaces, unions } = typeDeclarations();

test('every message type is in the document with the same keys, and every documented one is typed', () => {
  const documented = [...sections.keys()].filter((name) => sections.get(name).rows.some((r) => r.length === 4));
  assert.deepEqual([...interfaces.keys()].sort(), documented.sort());
  for (const [name, members] of interfaces) {
    const rows = sections.get(name).rows;
    assert.deepEqual(rows.map((r) => r[0]).sort(), [...members.keys()].sort(), `keys of ${name}`);
    for (const [key, type, always] of rows) {
      const member = members.get(key);
      assert.equal(always === 'no', member.optional, `${name}.${key}: "Always" ${always}, optional ${member.optional}`);
      if (key === 'funcKey') assert.equal(type.replace(/`/g, ''), member.type.replace(/'/g, '"'), `${name}.funcKey`);
    }
  }
});

test('the codes a page may switch on are the same in both', () => {
  for (const name of ['UploadErrorCode', 'SerialErrorCode', 'LinkErrorCode', 'UploadCause']) {
    assert.ok(sections.has(name), `${name} is documented`);
    assert.deepEqual(sections.get(name).rows.map((r) => r[0]).sort(), [...unions.get(name)].sort(), name);
  }
});

test("the codes are the library's own", async () => {
  const { uploadErrorCode, serialErrorCode } = await import('../boardlink.js');
  // Every text the document lists maps to the code it gives.
  const texts = doc.slice(doc.indexOf('## Texts a page may match'), doc.indexOf('## Stable codes'));
  const rows = texts.split('\n').filter((l) => /^\| `"/.test(l)).map((l) => l.split('|').slice(1, -1).map((c) => c.trim()));
  assert.ok(rows.length > 20);
  for (const [textCell, where, codeCell] of rows) {
    const text = textCell.slice(2, -2).replace(/PORT|BOARD/, 'X').replace('...', 'disk full');
    const code = codeCell.split(',')[0].replace(/`/g, '').trim();
    const got = /^(open|close|unasked)/.test(where) ? serialErrorCode('fail', text) : uploadErrorCode('fail', text);
    assert.equal(got, code, text);
  }
});

test("the document names this agent's version", () => {
  const cmake = readFileSync(join(root, 'CMakeLists.txt'), 'utf8');
  const version = cmake.match(/project\(boardlink VERSION (\d+\.\d+\.\d+)/)[1];
  assert.match(doc, new RegExp(`describes agent version \\*\\*${version.replace(/\./g, '\\.')}\\*\\*`));
  assert.match(doc, new RegExp(`\\| ${version.replace(/\./g, '\\.')} \\|`), 'the versions table has a row for it');
});
