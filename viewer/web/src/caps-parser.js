// Caps text parser: reads media-format descriptions ("video/x-raw, width=(int)1920; ...") into
// typed values and writes them back as text. Plain string scanning, no dependency; the bundle
// publishes MrwCaps, MrwStructure, unwrapValue and valueToStringBare as page globals.

export class ParseError extends Error {
  constructor(reason, pos, input) {
    const excerpt = input.slice(Math.max(0, pos - 10), pos + 20);
    super(`${reason} at position ${pos}: ...${JSON.stringify(excerpt)}...`);
    this.name = "ParseError";
    this.pos = pos;
    this.input = input;
  }
}

const NAME_START = /[A-Za-z_]/;
const NAME_CHAR = /[A-Za-z0-9\-_.:/]/;
const FIELD_CHAR = /[A-Za-z0-9\-_.]/;
const TYPE_CHAR = /[A-Za-z0-9_]/;
const FEATURE_CHAR = /[A-Za-z0-9:_-]/;
const WORD_END = new Set([",", ";", "]", "}", ">", " ", "\t", "\r", "\n"]);

const INT_TYPES = new Set(["int", "gint", "uint", "guint", "gint8", "gint16", "gint32", "gint64",
  "guint8", "guint16", "guint32", "guint64", "int64", "uint64"]);
const DOUBLE_TYPES = new Set(["double", "gdouble", "float", "gfloat"]);
const BOOLEAN_TYPES = new Set(["boolean", "gboolean", "bool"]);
const STRING_TYPES = new Set(["string", "gchararray"]);
const BITMASK_TYPES = new Set(["bitmask", "mrwbitmask"]);
const FRACTION_TYPES = new Set(["fraction", "mrwfraction"]);
const CAPS_TYPES = new Set(["mrwcaps", "caps"]);

export class CapsParser {
  constructor(input) {
    this.input = input;
    this.pos = 0;
  }

  get eof() {
    return this.pos >= this.input.length;
  }

  peek(k = 0) {
    return this.input.charAt(this.pos + k);
  }

  consume() {
    return this.input.charAt(this.pos++);
  }

  error(reason) {
    throw new ParseError(reason, this.pos, this.input);
  }

  skipWS() {
    for (;;) {
      const c = this.peek();
      if (c === " " || c === "\t" || c === "\r" || c === "\n") {
        this.pos++;
      } else if (c === "\\" && (this.peek(1) === "\n" || this.peek(1) === "\r")) {
        // A continuation line: backslash, line break (CR LF counts as one).
        this.pos += this.peek(1) === "\r" && this.peek(2) === "\n" ? 3 : 2;
      } else {
        return;
      }
    }
  }

  tryConsume(s) {
    if (!this.input.startsWith(s, this.pos)) return false;
    this.pos += s.length;
    return true;
  }

  expect(s) {
    if (!this.tryConsume(s)) {
      this.error(`Expected '${s}', got '${this.input.substr(this.pos, 10)}'`);
    }
  }

  takeWhile(re) {
    const start = this.pos;
    while (!this.eof && re.test(this.peek())) this.pos++;
    return this.input.slice(start, this.pos);
  }

  parseName() {
    const c = this.peek();
    if (!NAME_START.test(c)) this.error(`Expected name starting with a letter, got '${c}'`);
    return this.takeWhile(NAME_CHAR);
  }

  parseFieldName() {
    const start = this.pos;
    for (;;) {
      if (FIELD_CHAR.test(this.peek())) this.pos++;
      else if (this.peek() === ":" && this.peek(1) === ":") this.pos += 2;
      else break;
    }
    if (this.pos === start) this.error("Expected field name");
    return this.input.slice(start, this.pos);
  }

  parseTypeName() {
    return this.takeWhile(TYPE_CHAR);
  }

  parseCapsFeatureName() {
    return this.takeWhile(FEATURE_CHAR);
  }

  parseValue() {
    if (this.peek() === "(") return this.parseTypedValue();
    return this.parseUntypedValue();
  }

  parseUntypedValue() {
    switch (this.peek()) {
      case "[": return this.parseRange();
      case "{": return { type: "list", items: this.parseSequence("{", "}") };
      case "<": return this.parseMrwArray();
      case "\"": return { type: "string", value: this.parseQuotedString() };
      default: return this.parseWord();
    }
  }

  parseTypedValue() {
    this.expect("(");
    this.skipWS();
    const typeName = this.parseTypeName();
    if (typeName === "") this.error("Expected type name inside (...)");
    this.skipWS();
    this.expect(")");
    this.skipWS();
    const lower = typeName.toLowerCase();
    if (CAPS_TYPES.has(lower) && this.peek() === "[") {
      const text = this.takeBracketed();
      const caps = tryParseCaps(text);
      if (caps === undefined) this.error(`Failed to parse caps: ${text}`);
      return { type: "caps", value: caps };
    }
    const wordStart = this.pos;
    const value = this.parseUntypedValue();
    return convertTyped(typeName, lower, value, this.input.slice(wordStart, this.pos));
  }

  // The text between balanced square brackets; quotes are not considered.
  takeBracketed() {
    this.expect("[");
    const start = this.pos;
    let depth = 1;
    while (!this.eof) {
      const c = this.consume();
      if (c === "[") depth++;
      else if (c === "]" && --depth === 0) return this.input.slice(start, this.pos - 1);
    }
    return this.expect("]");
  }

  parseRange() {
    this.expect("[");
    this.skipWS();
    const min = this.parseValue();
    this.skipWS();
    this.expect(",");
    this.skipWS();
    const max = this.parseValue();
    this.skipWS();
    const range = { type: "range", min, max };
    if (this.tryConsume(",")) {
      this.skipWS();
      range.step = this.parseValue();
      this.skipWS();
    }
    this.expect("]");
    return range;
  }

  parseMrwArray() {
    return { type: "array", items: this.parseSequence("<", ">") };
  }

  parseSequence(open, close) {
    this.expect(open);
    const items = [];
    for (;;) {
      this.skipWS();
      if (this.tryConsume(close)) return items;
      items.push(this.parseValue());
      this.skipWS();
      this.tryConsume(",");
    }
  }

  parseQuotedString() {
    this.expect("\"");
    let out = "";
    for (;;) {
      if (this.eof) this.expect("\"");
      const c = this.consume();
      if (c === "\"") return out;
      if (c !== "\\") {
        out += c;
        continue;
      }
      const next = this.consume();
      switch (next) {
        case "n": out += "\n"; break;
        case "t": out += "\t"; break;
        case "r": out += "\r"; break;
        case "\"": out += "\""; break;
        case "\\": out += "\\"; break;
        default: out += "\\" + next;
      }
    }
  }

  parseWord() {
    const start = this.pos;
    while (!this.eof && !WORD_END.has(this.peek())) this.pos++;
    const word = this.input.slice(start, this.pos);
    if (word === "") this.error("Expected a value");
    return classifyWord(word);
  }

  parseStructure() {
    this.skipWS();
    const name = this.parseName();
    const fields = new Map();
    for (;;) {
      this.skipWS();
      if (this.tryConsume(";")) break;
      if (!this.parseField(fields)) break;
    }
    return { name, fields };
  }

  // One ", name=value" step shared by structures and caps entries; false when the fields end.
  parseField(fields) {
    if (this.peek() !== ",") return false;
    this.consume();
    this.skipWS();
    if (this.eof || this.peek() === ";") {
      // A structure ends here; the caps loop leaves the ";" for the next entry.
      return false;
    }
    const fieldName = this.parseFieldName();
    this.skipWS();
    this.expect("=");
    this.skipWS();
    fields.set(fieldName, this.parseValue());
    return true;
  }

  parseCaps() {
    this.skipWS();
    if (this.tryConsume("ANY")) return { type: "any" };
    if (this.tryConsume("EMPTY") || this.tryConsume("NONE")) return { type: "empty" };
    const entries = [];
    for (;;) {
      this.skipWS();
      if (this.eof) break;
      const name = this.parseName();
      this.skipWS();
      const features = this.peek() === "(" ? this.parseFeatures() : [];
      this.skipWS();
      const fields = new Map();
      for (;;) {
        this.skipWS();
        if (!this.parseField(fields)) break;
      }
      entries.push({ structure: { name, fields }, features });
      this.skipWS();
      if (!this.tryConsume(";")) break;
    }
    return { type: "structures", entries };
  }

  parseFeatures() {
    this.expect("(");
    const features = [];
    for (;;) {
      this.skipWS();
      const feature = this.parseCapsFeatureName();
      if (feature !== "") features.push(feature);
      this.skipWS();
      if (!this.tryConsume(",")) break;
    }
    this.expect(")");
    return features;
  }
}

function classifyWord(word) {
  if (/^0x[0-9a-f]+$/i.test(word)) return { type: "int", value: parseInt(word.slice(2), 16) };
  if (/^[+-]?\d+$/.test(word)) return { type: "int", value: Number(word) };
  if (/^[+-]?(\d+\.\d*|\.\d+)([eE][+-]?\d+)?$/.test(word) || /^[+-]?\d+[eE][+-]?\d+$/.test(word)) {
    return { type: "double", value: parseFloat(word) };
  }
  const fraction = /^(\d+)\/(\d+)$/.exec(word);
  if (fraction) {
    return { type: "fraction", numerator: Number(fraction[1]), denominator: Number(fraction[2]) };
  }
  if (/^[A-Za-z_][A-Za-z0-9_-]*(\+[A-Za-z_][A-Za-z0-9_-]*)+$/.test(word)) {
    return { type: "flags", flags: word.split("+") };
  }
  if (/^(true|false|yes|no|t|f)$/i.test(word)) {
    return { type: "boolean", value: /^(true|yes|t)$/i.test(word) };
  }
  return { type: "string", value: word };
}

function parseInteger(text) {
  return /^0x/i.test(text) ? parseInt(text.slice(2), 16) : parseInt(text, 10);
}

function toBigInt(text) {
  try {
    return BigInt(text);
  } catch {
    return undefined;
  }
}

// Applies a "(type)" prefix to the value parsed after it; rawText is that value as written.
function convertTyped(typeName, lower, value, rawText) {
  if (INT_TYPES.has(lower)) {
    if (value.type === "double") return { type: "int", value: Math.trunc(value.value) };
    if (value.type === "boolean") return { type: "int", value: value.value ? 1 : 0 };
    if (value.type === "string") return { type: "int", value: parseInteger(value.value) };
    return value;
  }
  if (DOUBLE_TYPES.has(lower)) {
    if (value.type === "int") return { type: "double", value: value.value };
    if (value.type === "string") return { type: "double", value: parseFloat(value.value) };
    return value;
  }
  if (BOOLEAN_TYPES.has(lower)) {
    if (value.type === "int") return { type: "boolean", value: value.value !== 0 };
    if (value.type === "string") {
      return { type: "boolean", value: ["true", "yes", "t", "1"].includes(value.value.toLowerCase()) };
    }
    return value;
  }
  if (STRING_TYPES.has(lower)) {
    if (value.type === "int" || value.type === "double" || value.type === "boolean") {
      return { type: "string", value: String(value.value) };
    }
    return value;
  }
  if (BITMASK_TYPES.has(lower)) {
    if (value.type === "int") {
      // Read the digits as written: masks above 2^53 would lose bits through a Number.
      return { type: "bitmask", value: toBigInt(rawText) ?? BigInt(value.value) };
    }
    if (value.type === "string") {
      const big = toBigInt(value.value);
      return big === undefined ? value : { type: "bitmask", value: big };
    }
    return value;
  }
  if (FRACTION_TYPES.has(lower)) return value;
  if (CAPS_TYPES.has(lower)) {
    if (value.type !== "string") return value;
    const caps = tryParseCaps(value.value);
    return caps === undefined ? value : { type: "caps", value: caps };
  }
  if (lower === "mrwstructure") {
    if (value.type !== "string") return value;
    const structure = tryParseStructure(value.value);
    return structure === undefined ? value : { type: "structure", value: structure };
  }
  return { type: "typed", typeName, value };
}

export function tryParseCaps(text) {
  try {
    return new CapsParser(text.trim()).parseCaps();
  } catch {
    return undefined;
  }
}

function tryParseStructure(text) {
  try {
    return new CapsParser(text.trim()).parseStructure();
  } catch {
    return undefined;
  }
}

export function escapeString(text) {
  return text.replace(/[\\"\n\t\r]/g, (c) => ({
    "\\": "\\\\", "\"": "\\\"", "\n": "\\n", "\t": "\\t", "\r": "\\r",
  })[c]);
}

function doubleText(n) {
  const s = String(n);
  return s.includes(".") || s.includes("e") ? s : `${s}.0`;
}

export function valueToString(v) {
  switch (v.type) {
    case "int": return `(int)${v.value}`;
    case "double": return `(double)${doubleText(v.value)}`;
    case "string": return `"${escapeString(v.value)}"`;
    case "boolean": return `(boolean)${v.value ? "true" : "false"}`;
    case "fraction": return `(fraction)${v.numerator}/${v.denominator}`;
    case "bitmask": return `(bitmask)0x${v.value.toString(16)}`;
    case "flags": return v.flags.join("+");
    case "list": return `{ ${v.items.map(valueToString).join(", ")} }`;
    case "array": return `< ${v.items.map(valueToString).join(", ")} >`;
    case "range": {
      const step = v.step === undefined ? "" : `, ${valueToString(v.step)}`;
      return `[ ${valueToString(v.min)}, ${valueToString(v.max)}${step} ]`;
    }
    case "structure": return `(MrwStructure)"${escapeString(structureToString(v.value))};"`;
    case "caps": return `(MrwCaps)"${escapeString(capsToString(v.value))}"`;
    case "typed": return `(${v.typeName})${valueToString(v.value)}`;
    default: return "";
  }
}

export function valueToStringBare(v) {
  switch (v.type) {
    case "int": return String(v.value);
    case "double": return doubleText(v.value);
    case "boolean": return v.value ? "true" : "false";
    case "fraction": return `${v.numerator}/${v.denominator}`;
    default: return valueToString(v);
  }
}

function fieldsToString(fields) {
  let out = "";
  for (const [name, value] of fields) out += `, ${name}=${valueToString(value)}`;
  return out;
}

export function structureToString(s) {
  return s.name + fieldsToString(s.fields);
}

export function capsToString(caps) {
  if (caps.type === "any") return "ANY";
  if (caps.type === "empty") return "EMPTY";
  return caps.entries.map(({ structure, features }) => {
    const feat = features.length ? `(${features.join(", ")})` : "";
    return structure.name + feat + fieldsToString(structure.fields);
  }).join("; ");
}

export function unwrapValue(v) {
  switch (v.type) {
    case "int": case "double": case "string": case "boolean": case "bitmask": case "caps":
      return v.value;
    case "fraction": return { numerator: v.numerator, denominator: v.denominator };
    case "flags": return [...v.flags];
    case "list": case "array": return v.items.map(unwrapValue);
    case "range": {
      const r = { min: unwrapValue(v.min), max: unwrapValue(v.max) };
      if (v.step !== undefined) r.step = unwrapValue(v.step);
      return r;
    }
    case "structure": return new MrwStructure(v.value.name, v.value.fields);
    case "typed": return unwrapValue(v.value);
    default: return undefined;
  }
}

const INDEX_KEY = /^(0|[1-9][0-9]*)$/;

export class MrwStructure {
  constructor(name, fields) {
    this.name = name;
    this.fields = fields instanceof Map ? fields : new Map(Object.entries(fields ?? {}));
    // Field values read as plain properties (s.width) unless a member has that name.
    return new Proxy(this, {
      get(target, prop, receiver) {
        if (typeof prop === "string" && !(prop in target) && target.fields.has(prop)) {
          return unwrapValue(target.fields.get(prop));
        }
        return Reflect.get(target, prop, receiver);
      },
    });
  }

  static fromString(text) {
    const s = new CapsParser(String(text).trim()).parseStructure();
    return new MrwStructure(s.name, s.fields);
  }

  get(name) {
    return this.fields.has(name) ? unwrapValue(this.fields.get(name)) : undefined;
  }

  getTyped(name) {
    return this.fields.get(name);
  }

  keys() {
    return [...this.fields.keys()];
  }

  *[Symbol.iterator]() {
    for (const [name, value] of this.fields) yield [name, unwrapValue(value)];
  }

  toString() {
    return structureToString(this);
  }
}

export class MrwCaps {
  // readWhole: nothing but blanks followed what was read (the parser stops at the first text it
  // cannot take as caps and ignores the rest).
  constructor(caps, readWhole = true) {
    this.caps = caps;
    this.readWhole = readWhole;
    // Entries read by index (caps[0]), only for canonical decimal keys.
    return new Proxy(this, {
      get(target, prop, receiver) {
        if (typeof prop === "string" && INDEX_KEY.test(prop)) return target.structureAt(Number(prop));
        return Reflect.get(target, prop, receiver);
      },
    });
  }

  static fromString(text) {
    const parser = new CapsParser(String(text).trim());
    const caps = parser.parseCaps();
    parser.skipWS();
    return new MrwCaps(caps, parser.eof);
  }

  get isAny() {
    return this.caps.type === "any";
  }

  get isEmpty() {
    return this.caps.type === "empty";
  }

  get entries() {
    return this.caps.type === "structures" ? this.caps.entries : [];
  }

  get length() {
    return this.entries.length;
  }

  structureAt(i) {
    const entry = this.entries[i];
    return entry ? new MrwStructure(entry.structure.name, entry.structure.fields) : undefined;
  }

  getFeatures(i) {
    const entry = this.entries[i];
    return entry ? [...entry.features] : [];
  }

  *[Symbol.iterator]() {
    for (let i = 0; i < this.length; i++) yield this.structureAt(i);
  }

  toString() {
    return capsToString(this.caps);
  }
}
