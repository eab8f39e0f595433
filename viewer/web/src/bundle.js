// Entry of dist/bundle.js: one classic script that publishes the graph renderer, Graphviz,
// the fuzzy search, the fitting of drawn text, the HTML escape and the caps parser as page globals for the
// pages' scripts.
import * as d3 from "d3";
import "d3-graphviz"; // adds graphviz() to d3 selections (one shared d3-selection)
import { Graphviz } from "@hpcc-js/wasm/graphviz";
import Fuse from "fuse.js";
import { installSafeLinks } from "./safe-links.js";
import { fitGraphText } from "./fit-text.js";
import { escapeHtml } from "./html-escape.js";
// The caps parser comes last in the bundle.
import { MrwCaps, MrwStructure, unwrapValue, valueToStringBare } from "./caps-parser.js";

installSafeLinks(d3.selection);
Object.assign(globalThis, {
  d3, Graphviz, Fuse, fitGraphText, escapeHtml, MrwCaps, MrwStructure, unwrapValue, valueToStringBare,
});
