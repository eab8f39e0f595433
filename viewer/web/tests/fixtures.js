// A small dump-style graph made for the interface tests: a source feeding a tee whose two
// branches run through queues into a bin with two sinks (nested clusters), caps on the first
// link, labels of exactly 80 and 81 characters, links to other pipeline files, and markup in
// graph text. Pads of one element are tied by invisible links, as in real dumps.

export const LABEL_80 = `note=${"x".repeat(75)}`;
// Its value does not read as caps (a name starts with a letter): a plain-text tooltip.
export const LABEL_81 = `note=1${"y".repeat(75)}`;
// A long parameter whose value is caps: its tooltip lays the caps out.
export const CAPS_LABEL = "caps=video/x-raw, format=(string)I420, width=(int)1280, height=(int)720, framerate=(fraction)30/1";
export const LINK_QUOTED = 'pipeline-dot="sub/other pipeline.dot"';
export const LINK_BARE = "pipeline-dot=third.dot";
export const MARKUP = "<img src=x onerror=window.__injected=1>";
export const CAPS_TOOLTIP = "video/x-raw, format=(string)I420, width=(int)1280; "
  + `video/x-raw(memory:SystemMemory), format=(string)NV12, interlace-mode=(string)"${MARKUP}"`;

// Caps names start with a letter: this tooltip does not parse and is shown as it is.
export const NOT_CAPS = "0 <b>not</b> caps";

const q = (s) => s.replace(/\\/g, "\\\\").replace(/"/g, '\\"');

function cluster(id, lines, body) {
  return [`  subgraph cluster_${id} {`, `    label="${lines.map(q).join("\\n")}";`, ...body.map((b) => `    ${b}`), "  }"];
}

export const TEE_DOT = [
  "digraph pipeline {",
  "  rankdir=LR;",
  '  node [shape=box, style="filled,rounded", fillcolor="#ffffff", fontsize=9];',
  '  label="MrwPipeline\\npipeline0\\n[>]";',
  ...cluster("src", ["MrwPatternSource", "src", "[>]", CAPS_LABEL, LABEL_80], ['src_src [label="src"];']),
  ...cluster("tee", ["MrwTee", "tee", "[>]", LABEL_81],
    ['tee_sink [label="sink"];', 'tee_src_0 [label="src_0"];', 'tee_src_1 [label="src_1"];']),
  ...cluster("qa", ["MrwQueue", "qa", "[>]", LINK_QUOTED], ['qa_sink [label="sink"];', 'qa_src [label="src"];']),
  ...cluster("qb", ["MrwQueue", "qb", "[>]", LINK_BARE], ['qb_sink [label="sink"];', 'qb_src [label="src"];']),
  ...cluster("bin", ["MrwBin", "sinkbin", "[>]"], [
    ...cluster("sa", ["MrwFakeSink", MARKUP, "[>]"], ['sa_sink [label="sink"];']),
    ...cluster("sb", ["MrwFakeSink", "sb"], ['sb_sink [label="sink"];']),
  ]),
  "  tee_sink -> tee_src_0 [style=invis];",
  "  tee_sink -> tee_src_1 [style=invis];",
  "  qa_sink -> qa_src [style=invis];",
  "  qb_sink -> qb_src [style=invis];",
  `  src_src -> tee_sink [label="video/x-raw\\lformat: I420\\l", tooltip="${q(CAPS_TOOLTIP)}"];`,
  "  tee_src_0 -> qa_sink;",
  "  tee_src_1 -> qb_sink;",
  `  qa_src -> sa_sink [label="sink caps", tooltip="${q(NOT_CAPS)}"];`,
  "  qb_src -> sb_sink;",
  "}",
  "",
].join("\n");

// The highlight of a pad: the pads reached downstream and upstream along the links.
export const CHAIN_OF_QA_SINK = ["src_src", "tee_sink", "tee_src_0", "qa_sink", "qa_src", "sa_sink"];

// Elements named at length, as real pipelines name them, in the fonts dumps ask for: Graphviz
// lays these out narrower than a browser draws them.
const LONG = ["camera_source_with_a_rather_long_descriptive_name_0", "video_convert_and_scale_to_the_encoder_format",
  "h264_encoder_tuned_for_zero_latency_streaming", "rtp_payloader_for_h264_over_the_network"];
export const LONG_NAMES_DOT = [
  "digraph pipeline {",
  "  rankdir=LR;",
  '  fontname="sans";',
  '  node [style="filled,rounded", shape=box, fontsize="9", fontname="sans", margin="0,0"];',
  '  edge [labelfontsize="6", fontsize="9", fontname="monospace"];',
  '  label="MrwPipeline\\nthe_pipeline_that_streams_the_camera_over_rtp_to_the_remote_peer\\n[>]";',
  ...LONG.flatMap((name, i) => [
    `  subgraph cluster_${name} {`,
    '    fontname="sans"; fontsize="10"; style="filled,rounded"; color=black; fillcolor="#aaffaa";',
    `    label="MrwElementOfSomeKind${i}\\n${name}\\n[>]\\nparent=(MrwPipeline) the_pipeline_that_streams\\ndevice-name=Integrated Camera: Integrated Camera";`,
    ...(i > 0 ? [`    ${name}_sink_with_long_pad_name [color=black, fillcolor="#aaaaff", label="sink_with_long_pad_name", height="0.2"];`] : []),
    ...(i < LONG.length - 1 ? [`    ${name}_src [color=black, fillcolor="#ffaaaa", label="src_WWWWWWWWWW", height="0.2"];`] : []),
    "  }",
  ]),
  ...LONG.slice(1).map((name, i) => `  ${LONG[i]}_src -> ${name}_sink_with_long_pad_name [label="video/x-raw\\lformat: I420\\lwidth: 1280\\lheight: 720\\lframerate: 30/1\\l"];`),
  "}",
  "",
].join("\n");

// Long parameter lines whose values the caps parser reads only the start of: their tooltips must
// hold the whole text. Each is over 80 characters, so it is shortened.
export const LONG_VALUES = [
  "device-name=Integrated Camera: Integrated Camera (usb-0000:00:14.0-5, front, 1280x720)",
  "uri=file:///home/user/Videos/Holiday%202024/the%20longest%20clip%20of%20the%20day.mp4",
  "location=recordings/the meeting with the whole team on the first of May 2024, part 1.mkv",
];
