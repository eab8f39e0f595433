// Pipeline-graph dumps for tests, screenshots and benchmarks: a chain of elements, each a cluster
// with its pads as nodes, linked pad to pad with caps labels, the shape the framework writes.
const KINDS = [
  ["MrwPatternSource", "patternsource"], ["MrwFormatFilter", "formatfilter"],
  ["MrwColorConvert", "colorconvert"], ["MrwQueue", "queue"], ["MrwVideoEncoder", "videoencoder"],
  ["MrwContainerMux", "containermux"], ["MrwFileWriter", "filewriter"],
];
const CAPS = "video/x-raw\\lformat: I420\\lwidth: 1280\\lheight: 720\\lframerate: 30/1\\l";

// everyPad: every element has both pads (the first's sink and the last's source unlinked), tied
// by an invisible link as in real dumps, so one chain runs through the whole pipeline.
export function pipelineDot(name, elements = 5, { everyPad = false } = {}) {
  const lines = [`digraph pipeline {`, `  rankdir=LR;`, `  fontname="sans";`,
    `  node [style="filled,rounded", shape=box, fontsize="9", fontname="sans", margin="0,0"];`,
    `  edge [labelfontsize="6", fontsize="9", fontname="monospace"];`,
    `  label="MrwPipeline\\n${name}\\nplaying";`];
  for (let i = 0; i < elements; i++) {
    const [type, base] = KINDS[i % KINDS.length];
    const id = `e${i}`;
    lines.push(`  subgraph cluster_${id} {`, `    fontname="sans"; fontsize="10"; style="filled,rounded";`,
      `    color=black; fillcolor="#aaffaa";`,
      `    label="${type}\\n${base}${i}\\nplaying\\nlatency=${i * 10}";`);
    if (i > 0 || everyPad) lines.push(`    ${id}_sink [color=black, fillcolor="#aaaaff", label="sink", height="0.2"];`);
    if (i < elements - 1 || everyPad) lines.push(`    ${id}_src [color=black, fillcolor="#ffaaaa", label="src", height="0.2"];`);
    lines.push("  }");
    if (everyPad) lines.push(`  ${id}_sink -> ${id}_src [style="invis"];`);
  }
  for (let i = 0; i + 1 < elements; i++) {
    lines.push(`  e${i}_src -> e${i + 1}_sink [label="${CAPS}", tooltip="video/x-raw, format=(string)I420, width=(int)1280, height=(int)720, framerate=(fraction)30/1"];`);
  }
  lines.push("}");
  return `${lines.join("\n")}\n`;
}
