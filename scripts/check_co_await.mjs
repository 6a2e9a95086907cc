#!/usr/bin/env node
// check_co_await.mjs [ROOT]: finds the `co_await` forms that g++ 12 miscompiles
// (core/runtime/task.h): inside the condition of an if, while, for or switch,
// inside a GoogleTest EXPECT_/ASSERT_ macro (which expands to an if condition),
// inside a `?:`, and a braced temporary in a co_await expression
// (`co_await f(Event{...})`, whose aggregate temporaries g++ 12 destroys twice). An init-statement (`if (auto st = co_await f(); !st)`)
// binds the result first and is allowed. Prints file:line for each finding and
// exits 1 when there is one. ctest runs it on the source tree.
import fs from 'node:fs';
import path from 'node:path';

const root = path.resolve(process.argv[2] ?? path.join(path.dirname(new URL(import.meta.url).pathname), '..'));
const folders = ['core', 'p2p', 'desktop', 'shell'];
const skip = new Set(['node_modules', 'build', '.git', '.cache']);

function sources(dir, out) {
  let entries;
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch {
    return out;
  }
  for (const e of entries) {
    if (skip.has(e.name)) continue;
    const full = path.join(dir, e.name);
    if (e.isDirectory()) sources(full, out);
    else if (/\.(cc|h|cpp|hpp|inc)$/.test(e.name)) out.push(full);
  }
  return out;
}

// Comments become spaces and the insides of string and character literals too
// (their quotes stay), newlines kept: only code is searched, and line numbers
// stay right.
export function blank(text) {
  let out = '';
  let i = 0;
  const n = text.length;
  const spaces = (s) => s.replace(/[^\n]/g, ' ');
  while (i < n) {
    const c = text[i];
    const next = text[i + 1];
    if (c === '/' && next === '/') {
      const end = text.indexOf('\n', i);
      const stop = end < 0 ? n : end;
      out += spaces(text.slice(i, stop));
      i = stop;
    } else if (c === '/' && next === '*') {
      const end = text.indexOf('*/', i + 2);
      const stop = end < 0 ? n : end + 2;
      out += spaces(text.slice(i, stop));
      i = stop;
    } else if (c === 'R' && next === '"' && !/[A-Za-z0-9_]/.test(text[i - 1] ?? '')) {
      const open = text.indexOf('(', i + 2);
      const delim = text.slice(i + 2, open);
      const close = text.indexOf(')' + delim + '"', open);
      const stop = close < 0 ? n : close + delim.length + 2;
      out += '"' + spaces(text.slice(i + 1, stop - 1)) + '"';
      i = stop;
    } else if (c === '"' || (c === "'" && !/[0-9A-Fa-f]/.test(text[i - 1] ?? ''))) {
      let j = i + 1;
      while (j < n && text[j] !== c && text[j] !== '\n') j += text[j] === '\\' ? 2 : 1;
      out += c + spaces(text.slice(i + 1, j)) + (j < n ? text[j] : '');
      i = j + 1;
    } else {
      out += c;
      i += 1;
    }
  }
  return out;
}

// Index of the `)` that closes the `(` at `open`, or -1.
function closing(code, open) {
  let depth = 0;
  for (let i = open; i < code.length; ++i) {
    if (code[i] === '(') depth += 1;
    else if (code[i] === ')' && --depth === 0) return i;
  }
  return -1;
}

// Splits `inner` at its top-level semicolons.
function topLevelParts(inner) {
  const parts = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < inner.length; ++i) {
    const c = inner[i];
    if ('([{'.includes(c)) depth += 1;
    else if (')]}'.includes(c)) depth -= 1;
    else if (c === ';' && depth === 0) {
      parts.push(inner.slice(start, i));
      start = i + 1;
    }
  }
  parts.push(inner.slice(start));
  return parts;
}

const hasAwait = (s) => /\bco_await\b/.test(s);

// Index of the `}` that closes the `{` at `open`, or -1.
function closingBrace(code, open) {
  let depth = 0;
  for (let i = open; i < code.length; ++i) {
    if (code[i] === '{') depth += 1;
    else if (code[i] === '}' && --depth === 0) return i;
  }
  return -1;
}

// A braced temporary that may hold members with destructors: any `Type{...}`, and
// a bare `{...}` list with a text, a call or a nested list in it (a list of plain
// names and numbers builds only trivial members).
function suspectTemporary(code, open, close) {
  const before = code.slice(Math.max(0, open - 200), open).replace(/\s+$/, '');
  if (/[\w>]$/.test(before) && !/\breturn$/.test(before)) return true;
  return /["'({]/.test(code.slice(open + 1, close));
}

// Whether the `{` at `open` starts a lambda body: after `)` or `]`, `mutable`,
// `noexcept`, or a trailing return type `-> T`.
function isLambdaBody(code, open) {
  const before = code.slice(Math.max(0, open - 200), open).replace(/\s+$/, '');
  if (/[)\]]$/.test(before) || /\b(mutable|noexcept)$/.test(before)) return true;
  return /->\s*[\w:<>,\s*&]+$/.test(before);
}

// Whether the `[` at `open` starts a lambda whose captures copy something (a
// name, `*this` or an init-capture): such a closure is a temporary with members,
// which g++ 12 destroys twice inside a co_await expression. `[]`, `[&]`, `[&x]`
// and `[this]` hold nothing that a second destruction could free.
function byValueLambda(code, open) {
  const before = code.slice(Math.max(0, open - 50), open).replace(/\s+$/, '');
  if (/[\w\])]$/.test(before)) return false;  // a subscript or an attribute
  const close = code.indexOf(']', open);
  if (close < 0) return false;
  const after = code.slice(close + 1).replace(/^\s+/, '');
  if (!/^(\(|\{|mutable\b|->)/.test(after)) return false;
  const captures = code.slice(open + 1, close).split(',').map((x) => x.trim()).filter((x) => x !== '');
  return captures.some((x) => !x.startsWith('&') && x !== 'this');
}

export function findings(text) {
  const code = blank(text);
  const found = [];
  const lineOf = (index) => code.slice(0, index).split('\n').length;
  const keyword = /\b(if|while|for|switch|(?:EXPECT|ASSERT)_[A-Z0-9_]+)\s*(?:constexpr\s*)?\(/g;
  for (let m; (m = keyword.exec(code)) !== null; ) {
    const open = m.index + m[0].length - 1;
    const close = closing(code, open);
    if (close < 0) continue;
    const inner = code.slice(open + 1, close);
    if (!hasAwait(inner)) continue;
    const word = m[1];
    const parts = topLevelParts(inner);
    let condition;
    if (word === 'for') {
      // for (init; condition; step): the init binds; a range-for is a declaration.
      condition = parts.length === 3 ? parts.slice(1).join(';') : '';
    } else if (word === 'if' || word === 'switch') {
      condition = parts[parts.length - 1];
    } else {
      condition = inner;
    }
    if (hasAwait(condition)) found.push({ line: lineOf(open), what: `co_await inside ${word}(...)` });
  }
  // A conditional operator with a co_await in its condition or operands (after
  // blanking, `?` is only ever that operator). Its extent runs from the `?` out to
  // the enclosing bracket, a comma or the statement's end on either side.
  for (let q = code.indexOf('?'); q >= 0; q = code.indexOf('?', q + 1)) {
    let depth = 0;
    let left = q;
    while (left > 0) {
      const c = code[left - 1];
      if (')]}'.includes(c)) depth += 1;
      else if ('([{'.includes(c)) {
        if (depth === 0) break;
        depth -= 1;
      } else if (depth === 0 && (c === ',' || c === ';')) break;
      left -= 1;
    }
    depth = 0;
    let right = q;
    while (right < code.length) {
      const c = code[right];
      if ('([{'.includes(c)) depth += 1;
      else if (')]}'.includes(c)) {
        if (depth === 0) break;
        depth -= 1;
      } else if (depth === 0 && (c === ',' || c === ';')) break;
      right += 1;
    }
    const span = code.slice(left, right);
    if (hasAwait(span)) found.push({ line: lineOf(left + span.search(/\S/)), what: 'co_await inside ?:' });
  }
  // A braced temporary inside a co_await expression (`co_await f(Agg{...})`):
  // g++ 12 destroys such aggregate temporaries twice. Lambda bodies are not
  // temporaries of that kind and are skipped.
  const awaitRe = /\bco_await\b/g;
  for (let m; (m = awaitRe.exec(code)) !== null; ) {
    let depth = 0;
    for (let i = m.index + m[0].length; i < code.length; ++i) {
      const c = code[i];
      if (c === ';' && depth === 0) break;
      if (c === '[' && byValueLambda(code, i)) {
        found.push({ line: lineOf(i), what: 'lambda with a by-value capture inside a co_await expression' });
        break;
      }
      if (c === '(' || c === '[') depth += 1;
      else if (c === ')' || c === ']') {
        if (depth === 0) break;
        depth -= 1;
      } else if (c === '}') {
        if (depth === 0) break;
        depth -= 1;
      } else if (c === '{') {
        const end = closingBrace(code, i);
        if (end < 0) break;
        if (isLambdaBody(code, i) || !suspectTemporary(code, i, end)) {
          i = end;
          continue;
        }
        found.push({ line: lineOf(i), what: 'braced temporary inside a co_await expression' });
        break;
      }
    }
  }
  return found.sort((a, b) => a.line - b.line);
}

function main() {
  let total = 0;
  for (const folder of folders) {
    for (const file of sources(path.join(root, folder), [])) {
      for (const f of findings(fs.readFileSync(file, 'utf8'))) {
        console.log(`${path.relative(root, file)}:${f.line}: ${f.what}; bind the result first (core/runtime/task.h)`);
        total += 1;
      }
    }
  }
  if (total > 0) {
    console.log(`${total} forbidden co_await form(s)`);
    process.exit(1);
  }
  console.log('no forbidden co_await forms');
}

if (process.argv[1] && path.resolve(process.argv[1]) === path.resolve(new URL(import.meta.url).pathname)) main();
