/* The command-line timeline description: reading it into a timeline, writing a timeline as one,
 * and its help. */
#include "private.h"

#include <cstring>
#include <map>

namespace {

struct Topic {
  const char *name;
  const char *text;
};

// Help prints the topics in the order of this table. Each text ends in a newline, which
// mxe_command_line_formatter_get_help counts on when it joins them.
const Topic topics[] = {
    {"clip", "  +clip <uri> [name=<name>] [start=<seconds>] [inpoint=<seconds>] [duration=<seconds>] [layer=<n>]\n"
             "    Adds a clip of a media file (a URI, or a file name) to a layer (0, the top one, by default).\n"
             "    Without a start the clip follows the last clip of its layer; without a duration it lasts\n"
             "    to the end of the media.\n"},
    {"test-clip", "  +test-clip <pattern> [name=<name>] [start=<seconds>] [inpoint=<seconds>] [duration=<seconds>] "
                  "[layer=<n>]\n"
                  "    Adds a clip of a generated test pattern (\"smpte\", \"black\", \"snow\", ...), one second long\n"
                  "    unless told otherwise.\n"},
    {"track", "  +track <audio|video> [restrictions=<caps>]\n"
              "    Adds a track of that type; the caps restrict what it outputs.\n"},
    {"set-", "  set-<property> <value>\n"
             "    Sets a property (name, start, inpoint, duration, layer) of the last clip.\n"},
    {"profile", "  Encoding profiles (--format, --container-profile):\n"
                "    A known format name (ogg, webm, mkv, mp4, wav, raw), or caps joined by \":\", the container\n"
                "    first: \"application/ogg:video/x-theora:audio/x-vorbis\". A stream's caps may carry\n"
                "    restrictions after \"->\": \"video/x-theora->video/x-raw, width=(int)320, height=(int)240\".\n"},
    {"transition", "  Transitions: mxe-launch-1.0 --list-transitions lists the standard video transition types.\n"},
};

// Words made only of these need no quotes in a description.
bool plain(const std::string &s) {
  // An empty word needs its quotes, or it would vanish between the blanks and the next word would
  // be taken for the argument.
  if (s.empty())
    return false;
  for (char c : s)
    if (!g_ascii_isalnum(c) && !strchr("_+-./:@%", c))
      return false;
  return true;
}

// The inverse of the quoted branch of tokenize: a"b becomes "a\"b" and reads back as a"b. Text
// with "=" is quoted as well, since a bare "=" would split a URI with a query into key and value.
std::string quote(const std::string &s) {
  if (plain(s))
    return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Word {
  std::string key;   // before "=", empty for a bare word
  std::string value; // the word, or what follows "="
};

// Splits the text at blanks outside quotes and brackets. name="My clip" gives the key name and the
// value My clip, as quoted text joins the word around it. Only the first bare "=" after some text
// separates, so name=a=b has the value a=b.
gboolean tokenize(const gchar *text, std::vector<Word> &out, GError **error) {
  const gchar *p = text;
  while (*p) {
    while (g_ascii_isspace(*p))
      ++p;
    if (!*p)
      break;
    Word w;
    std::string cur;
    bool has_key = false;
    while (*p && !g_ascii_isspace(*p)) {
      if (*p == '"') {
        ++p;
        while (*p && *p != '"') {
          // The check of p[1] keeps a backslash at the very end from skipping the terminator; the
          // text then counts as unterminated.
          if (*p == '\\' && p[1])
            ++p;
          cur += *p++;
        }
        if (*p != '"') {
          g_set_error(error, MXE_ERROR, MXE_ERROR_FORMATTER_MALFORMED_INPUT_FILE, "unterminated quoted text");
          return FALSE;
        }
        ++p;
      } else if (*p == '[' && cur.empty()) {
        // Caps in brackets hold blanks and commas of their own.
        int depth = 0;
        // Brackets count only at the start of a word or value, and their content is copied as it
        // stands, with no escapes. depth follows inner pairs: in [video/x-raw, width=[1, 9]] the
        // first "]" takes it from 1 back to 0 and the second one ends the value.
        const gchar *start = ++p;
        while (*p && (*p != ']' || depth > 0)) {
          depth += *p == '[' ? 1 : *p == ']' ? -1 : 0;
          ++p;
        }
        if (*p != ']') {
          g_set_error(error, MXE_ERROR, MXE_ERROR_FORMATTER_MALFORMED_INPUT_FILE, "unterminated \"[\"");
          return FALSE;
        }
        cur.append(start, p - start);
        ++p;
      } else if (*p == '=' && !has_key && !cur.empty()) {
        w.key = cur;
        cur.clear();
        has_key = true;
        ++p;
      } else {
        cur += *p++;
      }
    }
    w.value = cur;
    out.push_back(w);
  }
  return TRUE;
}

// Reads seconds with a decimal point in whatever locale and stores nanoseconds, rounded to the
// nearest: "1.5" gives 1500000000. The whole text must be a number. The upper limit gives 1e18,
// which fits a gint64, and the lower one keeps results apart from the -1 that flush_clip uses for
// "not given".
gboolean read_time(const std::string &key, const std::string &text, gint64 *out, GError **error) {
  gchar *end = nullptr;
  double seconds = g_ascii_strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(seconds >= 0 && seconds <= 1e9)) { // NaN fails too
    g_set_error(error, MXE_ERROR, MXE_ERROR_FORMATTER_MALFORMED_INPUT_FILE, "\"%s\" is not a time in seconds for %s",
                text.c_str(), key.c_str());
    return FALSE;
  }
  *out = (gint64)(seconds * 1e9 + 0.5);
  return TRUE;
}

// A clip's properties follow its command word, so they are gathered here until the next command or
// the end of the text. A property given twice keeps its last value.
struct PendingClip {
  std::string kind; // "+clip" or "+test-clip"
  std::string what;
  std::map<std::string, std::string> props;
};

// Makes the gathered clip and puts it on its layer. Malformed properties stop the load with FALSE
// and error. Media that cannot be had is added to asset_errors and the result is TRUE, so the rest
// of the timeline is still read, without that clip.
gboolean flush_clip(MXETimeline *timeline, PendingClip &pc, GList **asset_errors, GError **error) {
  gint64 start = -1, inpoint = -1, duration = -1;
  guint64 layer = 0;
  for (auto &[key, value] : pc.props) {
    if (key == "start" && !read_time(key, value, &start, error))
      return FALSE;
    if (key == "inpoint" && !read_time(key, value, &inpoint, error))
      return FALSE;
    if (key == "duration" && !read_time(key, value, &duration, error))
      return FALSE;
    if (key == "layer") {
      gchar *end = nullptr;
      layer = g_ascii_strtoull(value.c_str(), &end, 10);
      // The limit also catches "-1" and numbers too large for 64 bits, which g_ascii_strtoull
      // turns into huge values, and makes the later cast to guint lossless.
      if (value.empty() || *end || layer > 1000) {
        g_set_error(error, MXE_ERROR, MXE_ERROR_FORMATTER_MALFORMED_INPUT_FILE, "\"%s\" is not a layer", value.c_str());
        return FALSE;
      }
    }
    if (key != "start" && key != "inpoint" && key != "duration" && key != "layer" && key != "name") {
      g_set_error(error, MXE_ERROR, MXE_ERROR_FORMATTER_MALFORMED_INPUT_FILE, "clips have no property \"%s\"",
                  key.c_str());
      return FALSE;
    }
  }
  MXEClip *clip = nullptr;
  if (pc.kind == "+clip") {
    std::string uri = pc.what;
    // What is not a URI is taken as a file name relative to the current directory: clips/a.wav
    // read in /tmp becomes the file URI of /tmp/clips/a.wav.
    if (!g_uri_is_valid(uri.c_str(), G_URI_FLAGS_NONE, nullptr)) {
      g_autofree gchar *abs = g_canonicalize_filename(uri.c_str(), nullptr);
      g_autofree gchar *u = g_filename_to_uri(abs, nullptr, nullptr);
      uri = u ? u : uri;
    }
    GError *asset_error = nullptr;
    MXEAsset *asset = mxe_asset_request(MXE_TYPE_URI_CLIP, uri.c_str(), &asset_error);
    if (asset == nullptr) {
      *asset_errors = g_list_append(*asset_errors, g_error_new(asset_error->domain, asset_error->code, "%s\n%s",
                                                               uri.c_str(), asset_error->message));
      g_error_free(asset_error);
      return TRUE;
    }
    clip = mxe_uri_clip_new(MXE_URI_CLIP_ASSET(asset));
    guint64 media = mxe_uri_clip_asset_get_duration(MXE_URI_CLIP_ASSET(asset));
    // Without a duration the clip runs to the end of the media: 10 s of media with an in-point of
    // 4 s gives 6 s. An in-point of 12 s gives 0, as the unsigned subtraction would wrap round.
    if (duration < 0)
      duration = inpoint > 0 ? (gint64)(media > (guint64)inpoint ? media - inpoint : 0) : (gint64)media;
    mxe_project_add_asset(MXE_PROJECT(mxe_extractable_get_asset(timeline)), asset);
    g_object_unref(asset);
  } else {
    clip = mxe_test_clip_new(pc.what.c_str());
  }
  auto name = pc.props.find("name");
  // Values still at -1 were not given. A test clip's missing duration arrives here that way, since
  // only media clips have theirs filled in above.
  mxe_clip_set(clip, name != pc.props.end() ? name->second.c_str() : nullptr, start, inpoint, duration);
  // The last argument tells the layer whether the start was given; start=0 counts as given, so
  // such a clip is not placed after the last one.
  mxe_layer_add_clip(mxe_timeline_get_or_add_layer(timeline, (guint)layer), clip, start >= 0);
  return TRUE;
}

} // namespace

// Writes nanoseconds as seconds in a form read_time accepts, using integers so that no digit is
// lost: 1500000000 gives 1.5. For 10 s, "10.000000000" loses its zeros down to the point and then
// the point, so the 0 of 10 stays.
std::string mxe_time_text(guint64 t) {
  g_autofree gchar *text =
      g_strdup_printf("%" G_GUINT64_FORMAT ".%09" G_GUINT64_FORMAT, t / 1000000000, t % 1000000000);
  std::string s = text;
  while (s.back() == '0')
    s.pop_back();
  if (s.back() == '.')
    s.pop_back();
  return s;
}

// Takes the description without its "mxe:" prefix, which would be refused as an unexpected word.
// Words act on the clip or track opened last, and at most one of the two is open. After a failure,
// the tracks and clips read before it are still in the timeline.
gboolean mxe_description_load(MXETimeline *timeline, const gchar *description, GList **asset_errors, GError **error) {
  std::vector<Word> words;
  if (!tokenize(description, words, error))
    return FALSE;
  PendingClip clip;
  bool have_clip = false;
  MXETrack *track = nullptr;
  for (size_t i = 0; i < words.size(); ++i) {
    const Word &w = words[i];
    // Only a word without a key is a command, so name=+clip remains a property.
    bool command = w.key.empty() && (w.value == "+clip" || w.value == "+test-clip" || w.value == "+track");
    if (command) {
      // A new command completes the clip before it, so clips reach their layers in the order of
      // the text. A clip without a start relies on this to follow the one before.
      if (have_clip && !flush_clip(timeline, clip, asset_errors, error))
        return FALSE;
      have_clip = false;
      track = nullptr;
      // The argument must be a bare word: "+clip name=a" is refused here, as is a URI with an
      // unquoted "=", which tokenize has split.
      if (i + 1 >= words.size() || !words[i + 1].key.empty()) {
        g_set_error(error, MXE_ERROR, MXE_ERROR_FORMATTER_MALFORMED_INPUT_FILE, "\"%s\" needs an argument",
                    w.value.c_str());
        return FALSE;
      }
      const std::string &arg = words[++i].value;
      if (w.value == "+track") {
        if (arg != "audio" && arg != "video") {
          g_set_error(error, MXE_ERROR, MXE_ERROR_FORMATTER_MALFORMED_INPUT_FILE, "unknown track type \"%s\"",
                      arg.c_str());
          return FALSE;
        }
        track = arg == "audio" ? mxe_audio_track_new() : mxe_video_track_new();
        // The track joins the timeline at once, unlike a clip. The pointer stays in use for the
        // restrictions that may follow, while the timeline owns the track.
        mxe_timeline_add_track(timeline, track);
      } else {
        clip = PendingClip{w.value, arg, {}};
        have_clip = true;
      }
      continue;
    }
    std::string key = w.key, value = w.value;
    if (key.empty() && g_str_has_prefix(w.value.c_str(), "set-")) {
      if (i + 1 >= words.size()) {
        g_set_error(error, MXE_ERROR, MXE_ERROR_FORMATTER_MALFORMED_INPUT_FILE, "\"%s\" needs a value",
                    w.value.c_str());
        return FALSE;
      }
      // "set-start 2" becomes key start and value 2, and from here on is the same as start=2. It
      // works for a track's restrictions as well.
      key = w.value.substr(4);
      value = words[++i].value;
    } else if (key.empty()) {
      g_set_error(error, MXE_ERROR, MXE_ERROR_FORMATTER_MALFORMED_INPUT_FILE, "unexpected word \"%s\"",
                  w.value.c_str());
      return FALSE;
    }
    if (track != nullptr) {
      // caps ends up NULL for an unknown property, for text that does not parse and for a name
      // without "/", so the one check below covers all three and picks its message by the key.
      g_autoptr(MrwCaps) caps = key == "restrictions" ? mrw_caps_from_string(value.c_str()) : nullptr;
      // Restrictions name media types ("video/x-raw, ..."); ANY and EMPTY restrict nothing or all.
      for (guint k = 0; caps != nullptr && k < mrw_caps_get_size(caps); ++k)
        if (!strchr(mrw_structure_get_name(mrw_caps_get_structure(caps, k)), '/'))
          g_clear_pointer(&caps, mrw_caps_unref);
      if (caps == nullptr) {
        g_set_error(error, MXE_ERROR, MXE_ERROR_FORMATTER_MALFORMED_INPUT_FILE,
                    key == "restrictions" ? "unreadable caps \"%s\"" : "tracks have no property \"%s\"",
                    key == "restrictions" ? value.c_str() : key.c_str());
        return FALSE;
      }
      mxe_track_set_restriction_caps(track, caps);
    } else if (have_clip) {
      // The name is not checked yet; flush_clip turns down unknown ones once the clip is complete.
      clip.props[key] = value;
    } else {
      g_set_error(error, MXE_ERROR, MXE_ERROR_FORMATTER_MALFORMED_INPUT_FILE, "\"%s\" before any clip or track",
                  key.c_str());
      return FALSE;
    }
  }
  // No command follows the last clip, so it is completed here.
  return !have_clip || flush_clip(timeline, clip, asset_errors, error);
}

// Writes the tracks first, then the clips layer by layer, in words that mxe_description_load reads
// back. A video track and one clip give, for example, "mxe: +track video +clip a.ogg name=c
// start=0 duration=1.5". The start is written for each clip, so its place does not depend on the
// clip before it.
gchar *mxe_command_line_formatter_get_timeline_uri(MXETimeline *timeline) {
  std::string out = "mxe:";
  for (const GList *t = mxe_timeline_get_tracks(timeline); t; t = t->next) {
    MXETrack *track = MXE_TRACK(t->data);
    out += std::string(" +track ") + mxe_track_type_name(mxe_track_get_track_type(track));
    if (g_autoptr(MrwCaps) caps = mxe_track_get_restriction_caps(track)) {
      g_autofree gchar *text = mrw_caps_to_string(caps);
      // Caps text holds blanks, commas and "=", so it goes in brackets, which tokenize copies
      // unchanged.
      out += std::string(" restrictions=[") + text + "]";
    }
  }
  for (const GList *l = mxe_timeline_get_layers(timeline); l; l = l->next) {
    MXELayer *layer = MXE_LAYER(l->data);
    for (const GList *c = mxe_layer_get_clips(layer); c; c = c->next) {
      MXEClip *clip = MXE_CLIP(c->data);
      if (MXE_IS_URI_CLIP(clip))
        out += " +clip " + quote(mxe_uri_clip_get_uri(MXE_URI_CLIP(clip)));
      else
        out += " +test-clip " + quote(mxe_test_clip_get_pattern(MXE_TEST_CLIP(clip)));
      out += " name=" + quote(mxe_timeline_element_get_name(clip));
      out += " start=" + mxe_time_text(mxe_timeline_element_get_start(clip));
      if (mxe_timeline_element_get_inpoint(clip) != 0)
        out += " inpoint=" + mxe_time_text(mxe_timeline_element_get_inpoint(clip));
      out += " duration=" + mxe_time_text(mxe_timeline_element_get_duration(clip));
      if (mxe_layer_get_priority(layer) != 0)
        out += " layer=" + std::to_string(mxe_layer_get_priority(layer));
    }
  }
  // Each word above brings its own leading blank, so only an empty timeline still lacks the one
  // after the colon.
  if (out == "mxe:")
    out += " ";
  return g_strdup(out.c_str());
}

gchar *mxe_command_line_formatter_get_help(gint nargs, gchar **commands) {
  // Words that name no topic (options among them) are passed over; with no topic named, all show.
  std::string named, all;
  for (const Topic &t : topics) {
    bool wanted = false;
    // A topic is named by its bare name or with a "+" before it, so "clip" and "+clip" both match.
    // The search stops at the first match, which keeps a topic named twice from being printed
    // twice. NULL entries are skipped.
    for (gint i = 0; i < nargs && !wanted; ++i)
      wanted =
          commands[i] && (!strcmp(commands[i], t.name) || (commands[i][0] == '+' && !strcmp(commands[i] + 1, t.name)));
    if (wanted)
      named += std::string(named.empty() ? "" : "\n") + t.text;
    all += std::string(all.empty() ? "" : "\n") + t.text;
  }
  return g_strdup((named.empty() ? all : named).c_str());
}
