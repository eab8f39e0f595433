/* mrw-typefind-1.0: names the media type of files, walking directories, by running each file
 * through a file source, the type-find element and a fake sink up to PAUSED. */
#include <mrw/mrw.h>

#include <glib.h>
#define GETTEXT_PACKAGE "morwen-1.0"
#include <glib/gi18n-lib.h>
#include <glib/gstdio.h>

#include <sys/stat.h>

#include <clocale>
#include <set>
#include <utility>

#ifndef MRW_LOCALEDIR
#define MRW_LOCALEDIR "/usr/share/locale"
#endif

namespace {

using DirectoryId = std::pair<dev_t, ino_t>;

// The signal can fire again for the same file, so newer caps replace the held ones. The argument
// is only lent for the call, hence the copy, which typefind_file owns and frees.
void have_type_handler(MrwElement *, guint, MrwCaps *caps, gpointer user_data) {
  auto **found = static_cast<MrwCaps **>(user_data);
  if (*found != nullptr)
    mrw_caps_unref(*found);
  *found = mrw_caps_copy(caps);
}

MrwElement *make_element(const gchar *factory, const gchar *name) {
  MrwElement *e = mrw_element_factory_make(factory, name);
  if (e == nullptr)
    g_printerr("Could not create the '%s' element; the framework's core elements are missing\n", factory);
  return e;
}

// FALSE only when the pipeline cannot be built at all, which no further file can change.
gboolean typefind_file(const gchar *filename, std::set<DirectoryId> &open_dirs) {
  GStatBuf st;
  // g_stat follows links, so a link to a directory is walked as one. A name that cannot be
  // examined goes on to the pipeline like a file.
  if (g_stat(filename, &st) == 0 && S_ISDIR(st.st_mode)) {
    // A directory reached again through a link would be walked for ever.
    DirectoryId id{st.st_dev, st.st_ino};
    // The set holds the directories open on the way down to this one. With a/b/link pointing at a,
    // the id of a is still there, so the link is skipped; that counts as success and the walk goes
    // on.
    if (!open_dirs.insert(id).second)
      return TRUE;
    GDir *dir = g_dir_open(filename, 0, nullptr);
    gboolean ok = TRUE;
    if (dir != nullptr) {
      while (const gchar *entry = g_dir_read_name(dir)) {
        g_autofree gchar *path = g_strconcat(filename, G_DIR_SEPARATOR_S, entry, nullptr);
        // Leaving by break instead of return lets the directory be closed and its id erased first.
        if (!(ok = typefind_file(path, open_dirs)))
          break;
      }
      g_dir_close(dir);
    }
    // Erased on the way out, so a directory reached from two places side by side is walked both
    // times. One that could not be opened falls through to the pipeline below.
    open_dirs.erase(id);
    if (dir != nullptr)
      return ok;
  }

  g_autoptr(MrwElement) pipeline = mrw_pipeline_new("pipeline");
  g_object_ref_sink(pipeline);
  MrwElement *source = make_element("filesrc", "source");
  MrwElement *typefind = make_element("typefind", "typefind");
  MrwElement *fakesink = make_element("fakesink", "fakesink");
  if (source == nullptr || typefind == nullptr || fakesink == nullptr) {
    // No bin holds the elements yet, so each one that was made has to be released here.
    for (MrwElement *e : {source, typefind, fakesink})
      if (e != nullptr)
        g_object_unref(g_object_ref_sink(e));
    return FALSE;
  }
  mrw_bin_add_many(MRW_BIN(pipeline), source, typefind, fakesink, nullptr);
  if (!mrw_element_link_many(source, typefind, fakesink, nullptr)) {
    g_printerr("Could not link the type-finding pipeline\n");
    return FALSE;
  }

  g_autoptr(MrwCaps) caps = nullptr;
  // Connected before the state change, since the type can be found while the pipeline is still on
  // its way to PAUSED.
  g_signal_connect(typefind, "have-type", G_CALLBACK(have_type_handler), &caps);
  g_object_set(source, "location", filename, nullptr);
  MRW_DEBUG("Starting typefinding for %s", filename);

  MrwStateChangeReturn ret = mrw_element_set_state(pipeline, MRW_STATE_PAUSED);
  // An asynchronous change is waited for without a time limit; after a failure there is nothing to
  // wait for.
  if (ret != MRW_STATE_CHANGE_FAILURE)
    ret = mrw_element_get_state(pipeline, nullptr, nullptr, MRW_CLOCK_TIME_NONE);
  switch (ret) {
  case MRW_STATE_CHANGE_FAILURE: {
    g_autoptr(MrwBus) bus = mrw_pipeline_get_bus(MRW_PIPELINE(pipeline));
    g_autoptr(MrwMessage) msg = mrw_bus_poll(bus, MRW_MESSAGE_ERROR, 0);
    if (msg != nullptr) {
      g_autoptr(GError) err = nullptr;
      mrw_message_parse_error(msg, &err, nullptr);
      g_printerr("%s - FAILED: %s\n", filename, err->message);
    } else {
      g_printerr("%s - FAILED: unknown error\n", filename);
    }
    break;
  }
  case MRW_STATE_CHANGE_SUCCESS:
  case MRW_STATE_CHANGE_NO_PREROLL:
  case MRW_STATE_CHANGE_ASYNC:
    // A finished change (NO_PREROLL only comes from live sources, which a file is not).
    if (caps != nullptr) {
      g_autofree gchar *text = mrw_caps_to_string(caps);
      g_print("%s - %s\n", filename, text);
    } else {
      g_print("%s - %s\n", filename, "No type found");
    }
    break;
  }
  // Both outcomes stop the pipeline here, before caps, whose address the handler holds, is freed
  // at the end of the function. A file that failed has been reported and still gives TRUE, so the
  // next one gets its turn.
  mrw_element_set_state(pipeline, MRW_STATE_NULL);
  return TRUE;
}

// The exit status of the run over the command line's files.
int typefind_command_line(char **argv) {
  gboolean print_version = FALSE;
  g_auto(GStrv) filenames = nullptr;
  const GOptionEntry options[] = {
      {"version", 0, 0, G_OPTION_ARG_NONE, &print_version, N_("Print version information and exit"), nullptr},
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &filenames, nullptr, nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_autoptr(GOptionContext) ctx = g_option_context_new("FILES");
  g_option_context_add_main_entries(ctx, options, "morwen-1.0");
  g_option_context_add_group(ctx, mrw_init_get_option_group());
  g_autoptr(GError) err = nullptr;
  // Parsing takes words out of the vector and frees them, which needs a heap copy instead of
  // main's argv.
  g_auto(GStrv) args = g_strdupv(argv);
  if (!g_option_context_parse_strv(ctx, &args, &err)) {
    g_print("Error initializing: %s\n", err ? err->message : "(NULL)");
    return 1;
  }

  if (print_version) {
    g_autofree gchar *version = mrw_version_string();
    g_print("%s version %d.%d.%d\n", g_get_prgname(), 1, 29, 2);
    g_print("%s\n", version);
    g_print("%s\n", "Unknown package origin");
    return 0;
  }

  if (filenames == nullptr || *filenames == nullptr) {
    g_print("Please give one or more filenames to %s\n\n", g_get_prgname());
    return 1;
  }

  std::set<DirectoryId> open_dirs;
  for (gchar **name = filenames; *name != nullptr; ++name)
    if (!typefind_file(*name, open_dirs))
      return 1;
  return 0;
}

} // namespace

int main(int, char **argv) {
  setlocale(LC_ALL, "");
  bindtextdomain("morwen-1.0", MRW_LOCALEDIR);
  bind_textdomain_codeset("morwen-1.0", "UTF-8");
  textdomain("morwen-1.0");
  g_set_prgname("mrw-typefind-1.0");
  // The objects of the run are released when this call returns, so before the framework is shut
  // down.
  int status = typefind_command_line(argv);
  mrw_deinit();
  return status;
}
