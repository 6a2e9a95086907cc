// Cases for check_co_await.mjs: each snippet and whether it must be reported.
import assert from 'node:assert/strict';
import { findings } from './check_co_await.mjs';

const cases = [
  ['if (!co_await f()) return;', 1],
  ['while (!co_await f()) {}', 1],
  ['} while (co_await more());', 1],
  ['if (a && !co_await f()) x();', 1],
  ['if constexpr (co_await f()) x();', 1],
  ['for (int i = 0; co_await ok(i); ++i) {}', 1],
  ['switch (co_await kind()) {}', 1],
  ['EXPECT_TRUE(co_await f());', 1],
  ['ASSERT_EQ(co_await n(), 3u);', 1],
  ['Status ok = c ? co_await f() : Status();', 1],
  ['co_return x ? co_await f() : g();', 1],
  // Bound first: allowed.
  ['Status st = co_await f(); if (!st) return;', 0],
  ['if (auto st = co_await f(); !st) co_return st.error();', 0],
  ['while (n < 3) co_await step();', 0],
  ['for (auto& x : items) co_await use(x);', 0],
  ['if (ready) { co_await go(); }', 0],
  ['auto t = cond ? 1 : 2; co_await f(t);', 0],
  ['co_return co_await write(s, v ? 1 : 0);', 0],
  ['auto r = (co_await f()) ? 1 : 2;', 1],
  ['g(a, b ? co_await f() : c);', 1],
  ['co_await emit(id, Event{peer, id});', 1],
  ['co_await f(Agg{std::string(4, \'x\'), {}});', 1],
  ['auto r = co_await f(1, {a, "b"});', 1],
  ['auto r = co_await f(1, {a, g(b)});', 1],
  ['co_await r.send({FrameType::kData, flag::kSyn, 1, 100}, Bytes(100, 0xAA));', 0],
  ['auto d = co_await dial(ex, local, {});', 0],
  ['Event e{peer, id}; co_await emit(id, std::move(e));', 0],
  ['co_await spawn_blocking([&] { work(); });', 0],
  ['co_await run([x]() mutable { go(x); });', 1],
  ['co_await spawn_blocking([path, n = std::move(name)] { return save(path, n); });', 1],
  ['co_await spawn_blocking([this, *this] { go(); });', 1],
  ['co_await spawn_blocking([&a, this, &b] { go(a, b); });', 0],
  ['auto work = [x] { go(x); }; co_await spawn_blocking(std::move(work));', 0],
  ['co_await f(items[i], [] { return 1; });', 0],
  ['co_await f(a[x]);', 0],
  ['co_await f([]() -> Task<void> { co_return; }());', 0],
  ['co_await (a.recv() || b.recv()); if (x) { y(); }', 0],
  ['if (ok) co_await f(); else { g(); }', 0],
  // Comments and texts are not code.
  ['// if (!co_await f())\nint x = 0;', 0],
  ['log("if (co_await x) ? y : z");', 0],
  ["char c = '?'; co_await f();", 0],
  ['auto s = R"(if (co_await x))"; co_await f(s);', 0],
  ['int big = 1\'000; if (co_await f()) {}', 1],
];
for (const [snippet, expected] of cases) {
  assert.equal(findings(snippet).length, expected, snippet);
}
// Line numbers point at the condition.
assert.deepEqual(findings('int a;\n\nif (!co_await f())\n  x();').map((f) => f.line), [3]);
console.log(`${cases.length} cases ok`);
