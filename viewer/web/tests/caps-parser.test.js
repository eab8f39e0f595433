// The caps text parser: parsed forms and printed texts of a table of caps texts, the published
// accessors, and the errors with their position excerpts.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  MrwCaps, MrwStructure, ParseError, unwrapValue, valueToString, valueToStringBare,
} from "../src/caps-parser.js";

const int = (value) => ({ type: "int", value });
const dbl = (value) => ({ type: "double", value });
const str = (value) => ({ type: "string", value });
const bool = (value) => ({ type: "boolean", value });
const frac = (numerator, denominator) => ({ type: "fraction", numerator, denominator });

// Fields of the first structure, as a plain object of typed values.
function fieldsOf(caps, i = 0) {
  return Object.fromEntries(caps.caps.entries[i].structure.fields);
}

describe("caps texts: parsed form and printed text", () => {
  const cases = [
    {
      text: "video/x-raw, width=(int)1920, framerate=(fraction)30/1",
      fields: { width: int(1920), framerate: frac(30, 1) },
      printed: "video/x-raw, width=(int)1920, framerate=(fraction)30/1",
    },
    {
      text: "audio/x-raw, rate=(double)1, gain=(float)-2.5e3, ratio=.5, big=1e3, neg=-7, pos=+7",
      fields: { rate: dbl(1), gain: dbl(-2500), ratio: dbl(0.5), big: dbl(1000), neg: int(-7), pos: int(7) },
      printed: "audio/x-raw, rate=(double)1.0, gain=(double)-2500.0, ratio=(double)0.5, big=(double)1000.0, neg=(int)-7, pos=(int)7",
    },
    {
      text: "x, a=(uint)0x10, b=0XfF, c=(int)2.9, d=(int)-2.9, e=(gint)true, f=(int)\"0x1f\", g=(guint64)\"12abc\", h=(int)\"nope\"",
      fields: {
        a: int(16), b: int(255), c: int(2), d: int(-2), e: int(1), f: int(31), g: int(12), h: int(NaN),
      },
      printed: "x, a=(int)16, b=(int)255, c=(int)2, d=(int)-2, e=(int)1, f=(int)31, g=(int)12, h=(int)NaN",
    },
    {
      text: "x, a=(boolean)yes, b=(gboolean)0, c=(bool)\"T\", d=(boolean)\"1\", e=NO, f=t, g=(boolean)maybe",
      fields: { a: bool(true), b: bool(false), c: bool(true), d: bool(true), e: bool(false), f: bool(true), g: bool(false) },
      printed: "x, a=(boolean)true, b=(boolean)false, c=(boolean)true, d=(boolean)true, e=(boolean)false, f=(boolean)true, g=(boolean)false",
    },
    {
      text: "x, a=(string)42, b=(gchararray)1.5, c=(string)false, d=plain, e=\"q\\\"t\\\\n\\nl\\tt\\zz\"",
      fields: { a: str("42"), b: str("1.5"), c: str("false"), d: str("plain"), e: str("q\"t\\n\nl\tt\\zz") },
      printed: "x, a=\"42\", b=\"1.5\", c=\"false\", d=\"plain\", e=\"q\\\"t\\\\n\\nl\\tt\\\\zz\"",
    },
    {
      text: "x, l={ 1, 2, 3 }, a=< 1, 2 >, r=[ 1, 10 ], s=[ 1, 10, 2 ], e={}, n={ (int)1, { a, b } }",
      fields: {
        l: { type: "list", items: [int(1), int(2), int(3)] },
        a: { type: "array", items: [int(1), int(2)] },
        r: { type: "range", min: int(1), max: int(10) },
        s: { type: "range", min: int(1), max: int(10), step: int(2) },
        e: { type: "list", items: [] },
        n: { type: "list", items: [int(1), { type: "list", items: [str("a"), str("b")] }] },
      },
      printed: "x, l={ (int)1, (int)2, (int)3 }, a=< (int)1, (int)2 >, r=[ (int)1, (int)10 ], s=[ (int)1, (int)10, (int)2 ], e={  }, n={ (int)1, { \"a\", \"b\" } }",
    },
    {
      text: "video/x-raw, framerate=[ (fraction)0/1, (fraction)2147483647/1 ], size=[1,2]",
      fields: {
        framerate: { type: "range", min: frac(0, 1), max: frac(2147483647, 1) },
        size: { type: "range", min: int(1), max: int(2) },
      },
      printed: "video/x-raw, framerate=[ (fraction)0/1, (fraction)2147483647/1 ], size=[ (int)1, (int)2 ]",
    },
    {
      text: "x, flags=seek+flush+key_unit, m=(bitmask)0x3, big=(mrwbitmask)0xffffffffffffffff, s=(bitmask)\"12\", bad=(bitmask)\"zz\"",
      fields: {
        flags: { type: "flags", flags: ["seek", "flush", "key_unit"] },
        m: { type: "bitmask", value: 3n },
        big: { type: "bitmask", value: 0xffffffffffffffffn },
        s: { type: "bitmask", value: 12n },
        bad: str("zz"),
      },
      printed: "x, flags=seek+flush+key_unit, m=(bitmask)0x3, big=(bitmask)0xffffffffffffffff, s=(bitmask)0xc, bad=\"zz\"",
    },
    {
      text: "x, f=(MrwVideoFormat)I420, g=( MrwThing ) (weird), h=(fraction)25/1",
      fields: {
        f: { type: "typed", typeName: "MrwVideoFormat", value: str("I420") },
        g: { type: "typed", typeName: "MrwThing", value: str("(weird)") },
        h: frac(25, 1),
      },
      printed: "x, f=(MrwVideoFormat)\"I420\", g=(MrwThing)\"(weird)\", h=(fraction)25/1",
    },
    {
      text: "x, c=(MrwCaps)[video/x-raw, w=(int)[ 1, 2 ]], d=(caps)\"audio/x-raw, rate=(int)48000\", t=(MrwStructure)\"inner, v=(int)5;\"",
      fields: {
        c: {
          type: "caps",
          value: { type: "structures", entries: [{ structure: { name: "video/x-raw", fields: new Map([["w", { type: "range", min: int(1), max: int(2) }]]) }, features: [] }] },
        },
        d: {
          type: "caps",
          value: { type: "structures", entries: [{ structure: { name: "audio/x-raw", fields: new Map([["rate", int(48000)]]) }, features: [] }] },
        },
        t: { type: "structure", value: { name: "inner", fields: new Map([["v", int(5)]]) } },
      },
      printed: "x, c=(MrwCaps)\"video/x-raw, w=[ (int)1, (int)2 ]\", d=(MrwCaps)\"audio/x-raw, rate=(int)48000\", t=(MrwStructure)\"inner, v=(int)5;\"",
    },
    {
      // A repeated field replaces the earlier value in place; "::" and "." belong to field names.
      text: "x, a=1, ns::key.sub=2, a=3",
      fields: { a: int(3), "ns::key.sub": int(2) },
      printed: "x, a=(int)3, ns::key.sub=(int)2",
    },
    {
      // Line continuations (backslash, line break) count as blanks between tokens.
      text: "video/x-raw,\\\n width=(int)1,\\\r\n height=(int)2",
      fields: { width: int(1), height: int(2) },
      printed: "video/x-raw, width=(int)1, height=(int)2",
    },
  ];
  for (const { text, fields, printed } of cases) {
    test(text, () => {
      const caps = MrwCaps.fromString(text);
      assert.equal(caps.length, 1);
      assert.deepEqual(fieldsOf(caps), fields);
      assert.equal(caps.toString(), printed);
      // The printed text reads back to the same text.
      assert.equal(MrwCaps.fromString(printed).toString(), printed);
    });
  }
});

describe("caps: structures, features, ANY and EMPTY", () => {
  test("features, several structures and the trailing ';'", () => {
    const caps = MrwCaps.fromString(
      "  video/x-raw(memory:SystemMemory, meta:Overlay), format=I420; audio/x-raw ( , memory:X ); ");
    assert.equal(caps.length, 2);
    assert.deepEqual(caps.getFeatures(0), ["memory:SystemMemory", "meta:Overlay"]);
    assert.deepEqual(caps.getFeatures(1), ["memory:X"]);
    assert.deepEqual(caps.getFeatures(2), []);
    caps.getFeatures(0).push("changed");
    assert.equal(caps.getFeatures(0).length, 2, "getFeatures gives a copy");
    assert.equal(caps.toString(),
      "video/x-raw(memory:SystemMemory, meta:Overlay), format=\"I420\"; audio/x-raw(memory:X)");
    assert.deepEqual([...caps].map((s) => s.name), ["video/x-raw", "audio/x-raw"]);
    assert.equal(MrwCaps.fromString("video/x-raw;").length, 1);
    assert.equal(MrwCaps.fromString("a; b").toString(), "a; b");
  });

  test("index access only for canonical whole-number keys", () => {
    const caps = MrwCaps.fromString("a, x=1; b");
    assert.ok(caps[0] instanceof MrwStructure);
    assert.equal(caps[0].get("x"), 1);
    assert.equal(caps["1"].name, "b");
    assert.equal(caps[2], undefined);
    assert.equal(caps["01"], undefined);
    assert.equal(caps["1.0"], undefined);
    assert.notEqual(caps[0], caps[0], "each access gives a new structure object");
  });

  test("readWhole tells a text read to its end from one whose rest was ignored", () => {
    const cases = [
      ["video/x-raw, format=(string)I420, width=(int)1280 ; audio/x-raw; ", true],
      ["ANY", true],
      ["", true],
      ["file:///tmp/clip.mp4", true], // a structure name, nothing left over
      ["Integrated Camera: Integrated C", false],
      ["file:///home/user/My%20Videos/clip.mp4", false],
      ["recording of the meeting.mkv", false],
      ["ANYTHING", false],
      ["video/x-raw, width=(int)1 and more", false],
    ];
    assert.deepEqual(cases.map(([text]) => [text, MrwCaps.fromString(text).readWhole]), cases);
  });

  const special = [
    ["ANY", { isAny: true, isEmpty: false, printed: "ANY" }],
    ["  EMPTY ", { isAny: false, isEmpty: true, printed: "EMPTY" }],
    ["NONE", { isAny: false, isEmpty: true, printed: "EMPTY" }],
    ["ANYTHING", { isAny: true, isEmpty: false, printed: "ANY" }],
    ["", { isAny: false, isEmpty: false, printed: "" }],
  ];
  for (const [text, want] of special) {
    test(`"${text}"`, () => {
      const caps = MrwCaps.fromString(text);
      assert.equal(caps.isAny, want.isAny);
      assert.equal(caps.isEmpty, want.isEmpty);
      assert.equal(caps.length, 0);
      assert.equal(caps[0], undefined);
      assert.deepEqual([...caps], []);
      assert.equal(caps.toString(), want.printed);
    });
  }
});

describe("MrwStructure and the value helpers", () => {
  test("fields by get, getTyped, keys, iteration and plain properties", () => {
    const s = MrwStructure.fromString(
      " video/x-raw, width=(int)320, framerate=(fraction)30/1, name=\"field\", get=(int)7, l={ 1, (fraction)1/2 }; rest ignored");
    assert.equal(s.name, "video/x-raw", "a member wins over a field of the same name");
    assert.deepEqual(s.keys(), ["width", "framerate", "name", "get", "l"]);
    assert.equal(s.get("width"), 320);
    assert.equal(s.width, 320);
    assert.deepEqual(s.framerate, { numerator: 30, denominator: 1 });
    assert.equal(typeof s.get, "function");
    assert.equal(s.get("get"), 7);
    assert.deepEqual(s.getTyped("width"), int(320));
    assert.equal(s.get("missing"), undefined);
    assert.equal(s.missing, undefined);
    assert.deepEqual([...s].map(([k]) => k), s.keys());
    assert.deepEqual(s.l, [1, { numerator: 1, denominator: 2 }]);
    assert.equal(s.toString(),
      "video/x-raw, width=(int)320, framerate=(fraction)30/1, name=\"field\", get=(int)7, l={ (int)1, (fraction)1/2 }");
    const built = new MrwStructure("made", new Map([["v", int(1)]]));
    assert.equal(built.toString(), "made, v=(int)1");
  });

  test("unwrapValue", () => {
    const inner = MrwCaps.fromString("x, s=(MrwStructure)\"in, v=(int)2;\", r=[ 1, 4, 2 ], q=[ 1, 2 ], f=a+b, t=(Odd)5")[0];
    assert.ok(inner.s instanceof MrwStructure);
    assert.equal(inner.s.v, 2);
    assert.deepEqual(inner.r, { min: 1, max: 4, step: 2 });
    assert.deepEqual(Object.keys(inner.q), ["min", "max"]);
    assert.deepEqual(inner.f, ["a", "b"]);
    assert.equal(inner.t, 5);
    const flags = { type: "flags", flags: ["a"] };
    unwrapValue(flags).push("b");
    assert.deepEqual(flags.flags, ["a"], "flags unwrap to a copy");
  });

  const bare = [
    [int(5), "5", "(int)5"],
    [dbl(1), "1.0", "(double)1.0"],
    [dbl(2.5), "2.5", "(double)2.5"],
    [dbl(1e21), "1e+21", "(double)1e+21"],
    [bool(false), "false", "(boolean)false"],
    [frac(30000, 1001), "30000/1001", "(fraction)30000/1001"],
    [str("a\"b\n"), "\"a\\\"b\\n\"", "\"a\\\"b\\n\""],
    [{ type: "typed", typeName: "Enum", value: int(3) }, "(Enum)(int)3", "(Enum)(int)3"],
  ];
  for (const [value, wantBare, wantFull] of bare) {
    test(`valueToStringBare ${wantFull}`, () => {
      assert.equal(valueToStringBare(value), wantBare);
      assert.equal(valueToString(value), wantFull);
    });
  }
});

describe("malformed caps raise ParseError", () => {
  const cases = [
    ["video/x-raw, width(int)1", "Expected '=', got '(int)1'", 18],
    ["video/x-raw, s=\"open", "Expected '\"', got ''", 20],
    ["video/x-raw, w=", "Expected a value", 15],
    ["video/x-raw, w={ 1,", "Expected a value", 19],
    ["1video", "Expected name starting with a letter, got '1'", 0],
    ["video/x-raw, =1", "Expected field name", 13],
    ["video/x-raw(memory.System), a=1", "Expected ')', got '.System), '", 18],
    ["video/x-raw(memory;x)", "Expected ')', got ';x)'", 18],
    ["video/x-raw, w=(  )5", "Expected type name inside (...)", 18],
    ["video/x-raw, w=[ 1 2 ]", "Expected ',', got '2 ]'", 19],
    ["x, c=(MrwCaps)[1bad]", "Failed to parse caps: 1bad", 20],
    ["x, c=(caps)[a, b=1", "Expected ']', got ''", 18],
  ];
  for (const [text, reason, pos] of cases) {
    test(text, () => {
      assert.throws(() => MrwCaps.fromString(text), (e) => {
        assert.ok(e instanceof ParseError);
        assert.equal(e.name, "ParseError");
        assert.equal(e.pos, pos);
        assert.equal(e.input, text);
        const excerpt = JSON.stringify(text.slice(Math.max(0, pos - 10), pos + 20));
        assert.equal(e.message, `${reason} at position ${pos}: ...${excerpt}...`);
        return true;
      });
    });
  }

  test("the excerpt runs from 10 characters before to 20 after the failing offset", () => {
    const text = "video/x-raw, format=I420, width(int)1920, height=(int)1080, more=stuff";
    assert.throws(() => MrwStructure.fromString(text), (e) => {
      assert.equal(e.pos, 31);
      assert.ok(e.message.endsWith(`: ..."420, width(int)1920, height=(i"...`), e.message);
      return true;
    });
  });

  test("nested caps that fail inside a type conversion stay text", () => {
    const s = MrwCaps.fromString("x, c=(caps)\"1bad\", t=(MrwStructure)\"\"")[0];
    assert.deepEqual(s.getTyped("c"), str("1bad"));
    assert.deepEqual(s.getTyped("t"), str(""));
  });
});
