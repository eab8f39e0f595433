/* The core elements: a file source, a fake source, a fake sink and an identity (the type-find
 * element has its own file), their plugin; and the core tracers plugin. */
#include "core-elements.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

/* A "handoff" signal (buffer, pad) for elements that see buffers go by. */
static guint new_handoff_signal(GType type) {
  // The zero class offset means there is no default handler, and the null marshaller makes GLib
  // use its generic one. The signal returns nothing, so a handler can look at a buffer but cannot
  // change the flow result. Each class calls this once from its class_init, since a signal name
  // can be registered only once per type.
  return g_signal_new("handoff", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2, G_TYPE_BYTES,
                      MRW_TYPE_PAD);
}

/* ---- filesrc ---- */

#define MRW_TYPE_FILE_SRC (mrw_file_src_get_type())
// A source that is read by pulling: the getrange function serves any offset of a regular file. The
// descriptor is opened on NULL to READY and closed on READY to NULL, and an fd of 0 or more is the
// mark of an open file that the other functions test.
G_DECLARE_FINAL_TYPE(MrwFileSrc, mrw_file_src, MRW, FILE_SRC, MrwElement)
struct _MrwFileSrc {
  // Must stay the first member, because GObject casts between the instance and its parent by
  // address.
  MrwElement parent_instance;
  // Owned copy, released with g_free; null until a location is set.
  gchar *location;
  guint blocksize;
  // -1 while closed. Reads, length queries and location changes all decide by this value.
  int fd;
  // Length taken by fstat when the file was opened, so it means something only while fd is open.
  // Bytes appended later are not served.
  guint64 size;
};

// Declared ahead because the type definition below refers to it, while its body needs the URI
// functions at the end of this section.
static void mrw_file_src_uri_init(MrwURIHandlerInterface *iface);
// The macro also defines mrw_file_src_parent_class, which change_state and finalize use to chain
// up.
G_DEFINE_TYPE_WITH_CODE(MrwFileSrc, mrw_file_src, MRW_TYPE_ELEMENT,
                        G_IMPLEMENT_INTERFACE(MRW_TYPE_URI_HANDLER, mrw_file_src_uri_init))

enum { FILESRC_PROP_0, FILESRC_PROP_LOCATION, FILESRC_PROP_BLOCKSIZE };

// Shared by the "location" property and the URI handler, so both obey the same rule: the name may
// change only while no file is open. Otherwise self->location would no longer name the file behind
// fd. On refusal the old location is kept and error is set.
static gboolean file_src_set_location(MrwFileSrc *self, const gchar *location, GError **error) {
  MrwState state;
  mrw_element_get_state(MRW_ELEMENT(self), &state, nullptr, 0);
  // The state test alone is not enough: the file is already open in READY, which only the fd test
  // catches.
  if (state > MRW_STATE_READY || self->fd >= 0) {
    g_set_error(error, MRW_RESOURCE_ERROR, MRW_RESOURCE_ERROR_SETTINGS,
                "Changing the location of an open file source is not supported");
    return FALSE;
  }
  // The old string goes before the new one is copied, so location must not point at self->location
  // itself. A null location is accepted, as g_strdup returns null for it; the next open then fails
  // with a "no file name" error.
  g_free(self->location);
  self->location = g_strdup(location);
  return TRUE;
}

static void mrw_file_src_set_property(GObject *obj, guint id, const GValue *value, GParamSpec *pspec) {
  MrwFileSrc *self = MRW_FILE_SRC(obj);
  switch (id) {
  case FILESRC_PROP_LOCATION: {
    g_autoptr(GError) error = nullptr;
    // A property setter has no way to return an error, so a refused change ends as a warning and
    // the property keeps its old value.
    if (!file_src_set_location(self, g_value_get_string(value), &error))
      g_warning("%s", error->message);
    break;
  }
  case FILESRC_PROP_BLOCKSIZE:
    self->blocksize = g_value_get_uint(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
}

static void mrw_file_src_get_property(GObject *obj, guint id, GValue *value, GParamSpec *pspec) {
  MrwFileSrc *self = MRW_FILE_SRC(obj);
  switch (id) {
  case FILESRC_PROP_LOCATION:
    g_value_set_string(value, self->location);
    break;
  case FILESRC_PROP_BLOCKSIZE:
    g_value_set_uint(value, self->blocksize);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
}

// Called on NULL to READY. It posts the reason for a failure on the element itself, so the caller
// only has to return a failure. The fields fd and size are written at the very end, which leaves
// the element marked as closed after any failure.
static gboolean file_src_open(MrwFileSrc *self) {
  MrwElement *e = MRW_ELEMENT(self);
  if (self->location == nullptr || *self->location == '\0') {
    mrw_element_post_error(e, MRW_RESOURCE_ERROR, MRW_RESOURCE_ERROR_NOT_FOUND, nullptr,
                           "No file name specified for reading.");
    return FALSE;
  }
  // Non-blocking, so that a FIFO without a writer is refused below instead of waited on.
  int fd = open(self->location, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, because later calls may overwrite errno and the value is needed twice, for
    // the error code and for the text.
    int err = errno;
    mrw_element_post_error(e, MRW_RESOURCE_ERROR,
                           err == ENOENT ? MRW_RESOURCE_ERROR_NOT_FOUND : MRW_RESOURCE_ERROR_OPEN_READ, nullptr,
                           "Could not open file \"%s\" for reading: %s", self->location, g_strerror(err));
    return FALSE;
  }
  struct stat st;
  // The check is made on the open descriptor and not on the path, so it holds for the very file
  // that will be read even if the path is replaced meanwhile. Only a regular file has the fixed
  // length and the free positioning that file_src_getrange relies on.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode)) {
    bool dir = S_ISDIR(st.st_mode);
    close(fd);
    mrw_element_post_error(e, MRW_RESOURCE_ERROR, MRW_RESOURCE_ERROR_OPEN_READ, nullptr,
                           dir ? "\"%s\" is a directory." : "\"%s\" is not a regular file.", self->location);
    return FALSE;
  }
  self->fd = fd;
  self->size = st.st_size;
  return TRUE;
}

// Opens the file before the parent class sees NULL to READY, so a missing file fails the
// transition before the parent has done anything. The other transitions go straight to the parent.
static MrwStateChangeReturn mrw_file_src_change_state(MrwElement *e, MrwStateChange transition) {
  MrwFileSrc *self = MRW_FILE_SRC(e);
  if (transition == MRW_STATE_CHANGE_NULL_TO_READY && !file_src_open(self))
    return MRW_STATE_CHANGE_FAILURE;
  if (transition == MRW_STATE_CHANGE_READY_TO_NULL && self->fd >= 0) {
    close(self->fd);
    // Resetting to -1 keeps finalize from closing the same number a second time, when it may
    // already belong to another file, and lets the location be changed again.
    self->fd = -1;
  }
  return MRW_ELEMENT_CLASS(mrw_file_src_parent_class)->change_state(e, transition);
}

// Serves one pull request. The result has exactly the requested size, except at the end of the
// file, where it is cut to what is left. At or past the end, out gets an empty block together with
// EOS; on an error, out is not written.
static MrwFlowReturn file_src_getrange(MrwPad *, MrwObject *parent, guint64 offset, guint size, GBytes **out) {
  MrwFileSrc *self = MRW_FILE_SRC(parent);
  if (self->fd < 0)
    return MRW_FLOW_ERROR;
  // This also covers an empty file, and it guarantees that the subtraction below cannot wrap
  // around.
  if (offset >= self->size) {
    *out = g_bytes_new(nullptr, 0);
    return MRW_FLOW_EOS;
  }
  // Compared in 64 bits and narrowed only afterwards, so a large remainder is not truncated. For a
  // file of 10000 bytes, a request for 4096 at offset 8192 becomes 1808.
  size = (guint)MIN((guint64)size, self->size - offset);
  // No null check is needed, since g_malloc aborts the program when memory runs out. It returns
  // null for a size of 0, in which case the loop does not run and the result is an empty block.
  auto *data = static_cast<guint8 *>(g_malloc(size));
  gsize done = 0;
  while (done < size) {
    // pread may return fewer bytes than asked, so the loop goes on from offset + done until the
    // block is full. It takes the position as an argument and leaves the descriptor's own file
    // position alone, so requests may come in any order.
    ssize_t n = pread(self->fd, data + done, size - done, (off_t)(offset + done));
    // A signal interrupted the call before any byte was read; the same range is simply tried
    // again.
    if (n < 0 && errno == EINTR)
      continue;
    // A result of 0 means the file became shorter after it was opened. That is an error and not
    // EOS, because the size recorded at opening promised these bytes. errno says nothing in this
    // case, hence the fixed text.
    if (n <= 0) {
      int err = n < 0 ? errno : 0;
      g_free(data);
      mrw_element_post_error(MRW_ELEMENT(self), MRW_RESOURCE_ERROR, MRW_RESOURCE_ERROR_READ, nullptr,
                             "Could not read from file \"%s\": %s", self->location,
                             err ? g_strerror(err) : "unexpected end of file");
      return MRW_FLOW_ERROR;
    }
    done += n;
  }
  *out = g_bytes_new_take(data, size);
  return MRW_FLOW_OK;
}

// Gives the length recorded at opening, in bytes. It fails while the file is closed, because size
// then holds either nothing or the value of an earlier file.
static gboolean file_src_query_length(MrwPad *, MrwObject *parent, guint64 *length) {
  MrwFileSrc *self = MRW_FILE_SRC(parent);
  if (self->fd < 0)
    return FALSE;
  *length = self->size;
  return TRUE;
}

// Closes the descriptor if the element is dropped without having gone back to NULL. The parent's
// finalize comes last, since it tears down the instance that the lines before it still use.
static void mrw_file_src_finalize(GObject *obj) {
  MrwFileSrc *self = MRW_FILE_SRC(obj);
  if (self->fd >= 0)
    close(self->fd);
  g_free(self->location);
  G_OBJECT_CLASS(mrw_file_src_parent_class)->finalize(obj);
}

// Runs once, before the first instance is initialised, so the "src" template is in place when
// mrw_file_src_init asks for it by name.
static void mrw_file_src_class_init(MrwFileSrcClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->set_property = mrw_file_src_set_property;
  oc->get_property = mrw_file_src_get_property;
  oc->finalize = mrw_file_src_finalize;
  // The flag only describes when the property may change; the rule itself is enforced in
  // file_src_set_location.
  g_object_class_install_property(oc, FILESRC_PROP_LOCATION,
                                  g_param_spec_string("location", "File Location", "Location of the file to read",
                                                      nullptr,
                                                      static_cast<GParamFlags>(rw_flags | MRW_PARAM_MUTABLE_READY)));
  g_object_class_install_property(
      oc, FILESRC_PROP_BLOCKSIZE,
      g_param_spec_uint("blocksize", "Block size", "Size in bytes to read per buffer", 1, G_MAXUINT, 4096, rw_flags));
  MrwElementClass *ec = MRW_ELEMENT_CLASS(klass);
  ec->change_state = mrw_file_src_change_state;
  mrw_element_class_set_metadata(ec, "File Source", "Source/File", "Read from an arbitrary point in a file",
                                 "The Morwen developers");
  mrw_element_class_add_static_pad_template(ec, &any_src);
}

// GObject hands over the instance filled with zeros, and 0 is a valid descriptor. Without the -1 a
// new element would look open, refuse a location and close descriptor 0 when finalized.
static void mrw_file_src_init(MrwFileSrc *self) {
  self->fd = -1;
  // Repeats the default in the property's spec. GObject does not write that default into the field
  // for a property that is not a construct property, so the two must be kept equal by hand.
  self->blocksize = 4096;
  mrw_element_set_flags(MRW_ELEMENT(self), MRW_ELEMENT_FLAG_SOURCE);
  MrwPad *pad = add_template_pad(MRW_ELEMENT(self), "src");
  mrw_pad_set_getrange_function(pad, file_src_getrange);
  mrw_pad_set_query_length_function(pad, file_src_query_length);
}

static MrwURIType file_src_uri_type(GType) { return MRW_URI_SRC; }
// The list ends with a null pointer and is static, so the returned pointer stays valid after the
// call.
static const gchar *const *file_src_protocols(GType) {
  static const gchar *const protocols[] = {"file", nullptr};
  return protocols;
}
// Returns a new string that the caller frees, or null when no location is set or the conversion
// fails.
static gchar *file_src_get_uri(MrwURIHandler *handler) {
  MrwFileSrc *self = MRW_FILE_SRC(handler);
  if (self->location == nullptr)
    return nullptr;
  // g_filename_to_uri accepts only absolute paths. A relative name is completed with the current
  // directory at the time of the call: "a.txt" in /tmp is turned into /tmp/a.txt first.
  g_autofree gchar *absolute = g_canonicalize_filename(self->location, nullptr);
  return g_filename_to_uri(absolute, nullptr, nullptr);
}
// When the URI cannot be converted, GLib has already set error, and the && keeps
// file_src_set_location from being called with a null path. The path is freed on return, which is
// fine because the setter keeps its own copy.
static gboolean file_src_set_uri(MrwURIHandler *handler, const gchar *uri, GError **error) {
  g_autofree gchar *path = g_filename_from_uri(uri, nullptr, error);
  return path != nullptr && file_src_set_location(MRW_FILE_SRC(handler), path, error);
}
static void mrw_file_src_uri_init(MrwURIHandlerInterface *iface) {
  iface->get_type = file_src_uri_type;
  iface->get_protocols = file_src_protocols;
  iface->get_uri = file_src_get_uri;
  iface->set_uri = file_src_set_uri;
}

/* ---- fakesrc ---- */

typedef enum { FAKE_SRC_SIZE_EMPTY = 1, FAKE_SRC_SIZE_FIXED, FAKE_SRC_SIZE_RANDOM } FakeSrcSizeType;
// Like the size types, these start at 1, so a field still at zero matches no choice and
// mrw_fake_src_init has to set both.
typedef enum { FAKE_SRC_FILL_NOTHING = 1, FAKE_SRC_FILL_ZERO, FAKE_SRC_FILL_PATTERN } FakeSrcFillType;
// Single bits, so that several can be combined in one value.
typedef enum {
  FAKE_SRC_FLAG_DISCONT = 1 << 0,
  FAKE_SRC_FLAG_DELTA = 1 << 1,
  FAKE_SRC_FLAG_GAP = 1 << 2,
} FakeSrcBufferFlags;

// Registers the enum on first use. g_once_init_enter lets one thread through and makes others wait
// until the id is stored, so the name is registered once. The table has to be static, because GLib
// keeps a pointer to it, and it ends with an entry of null names.
static GType fake_src_size_type_get_type() {
  static gsize id = 0;
  static const GEnumValue values[] = {{FAKE_SRC_SIZE_EMPTY, "Send empty buffers", "empty"},
                                      {FAKE_SRC_SIZE_FIXED, "Fixed size buffers (sizemax sized)", "fixed"},
                                      {FAKE_SRC_SIZE_RANDOM, "Random sized buffers (up to sizemax)", "random"},
                                      {0, nullptr, nullptr}};
  if (g_once_init_enter(&id))
    g_once_init_leave(&id, g_enum_register_static("MrwFakeSrcSizeType", values));
  return id;
}

// Same one-time registration as for the size type; the short names in the last column are the ones
// GLib knows the values by.
static GType fake_src_fill_type_get_type() {
  static gsize id = 0;
  static const GEnumValue values[] = {{FAKE_SRC_FILL_NOTHING, "Leave data as malloced", "nothing"},
                                      {FAKE_SRC_FILL_ZERO, "Fill buffers with zeros", "zero"},
                                      {FAKE_SRC_FILL_PATTERN, "Fill buffers with a counting pattern", "pattern"},
                                      {0, nullptr, nullptr}};
  if (g_once_init_enter(&id))
    g_once_init_leave(&id, g_enum_register_static("MrwFakeSrcFillType", values));
  return id;
}

// Registered as flags and not as an enum, so a property of this type can hold a combination of
// bits.
static GType fake_src_buffer_flags_get_type() {
  static gsize id = 0;
  static const GFlagsValue values[] = {{FAKE_SRC_FLAG_DISCONT, "Discontinuity", "discont"},
                                       {FAKE_SRC_FLAG_DELTA, "Delta unit", "delta-unit"},
                                       {FAKE_SRC_FLAG_GAP, "Gap", "gap"},
                                       {0, nullptr, nullptr}};
  if (g_once_init_enter(&id))
    g_once_init_leave(&id, g_flags_register_static("MrwFakeSrcBufferFlags", values));
  return id;
}

#define MRW_TYPE_FAKE_SRC (mrw_fake_src_get_type())
// A pull source that keeps no position. The contents, the time and the end of the stream are
// worked out from the requested offset and the properties at each pull, so the same range can be
// asked for again and gives the same data as long as the properties are unchanged.
G_DECLARE_FINAL_TYPE(MrwFakeSrc, mrw_fake_src, MRW, FAKE_SRC, MrwElement)
struct _MrwFakeSrc {
  MrwElement parent_instance;
  // -1 means no end. Together with sizemax it fixes the total number of bytes the source can
  // serve.
  gint num_buffers;
  gint sizemax;
  // Holds a FakeSrcSizeType; a gint because that is what g_value_get_enum returns.
  gint sizetype;
  gint filltype;
  guint buffer_flags;
  gboolean silent;
  // Read only when going from READY to PAUSED.
  gboolean is_live;
  // Bytes per second, used to turn offsets into times; 0 gives buffers without times.
  gint datarate;
};
G_DEFINE_TYPE(MrwFakeSrc, mrw_fake_src, MRW_TYPE_ELEMENT)
static guint fake_src_handoff = 0;

enum {
  FAKESRC_PROP_0,
  FAKESRC_PROP_NUM_BUFFERS,
  FAKESRC_PROP_SIZEMAX,
  FAKESRC_PROP_SIZETYPE,
  FAKESRC_PROP_FILLTYPE,
  FAKESRC_PROP_FLAGS,
  FAKESRC_PROP_SILENT,
  FAKESRC_PROP_IS_LIVE,
  FAKESRC_PROP_DATARATE
};

// The fields are simply stored and are read afresh at each pull. Changing num-buffers or sizemax
// during a stream therefore moves its end, and a new datarate changes the times of the buffers
// that follow.
static void mrw_fake_src_set_property(GObject *obj, guint id, const GValue *value, GParamSpec *pspec) {
  MrwFakeSrc *self = MRW_FAKE_SRC(obj);
  switch (id) {
  case FAKESRC_PROP_NUM_BUFFERS:
    self->num_buffers = g_value_get_int(value);
    break;
  case FAKESRC_PROP_SIZEMAX:
    self->sizemax = g_value_get_int(value);
    break;
  case FAKESRC_PROP_SIZETYPE:
    self->sizetype = g_value_get_enum(value);
    break;
  case FAKESRC_PROP_FILLTYPE:
    self->filltype = g_value_get_enum(value);
    break;
  case FAKESRC_PROP_FLAGS:
    self->buffer_flags = g_value_get_flags(value);
    break;
  case FAKESRC_PROP_SILENT:
    self->silent = g_value_get_boolean(value);
    break;
  case FAKESRC_PROP_IS_LIVE:
    self->is_live = g_value_get_boolean(value);
    break;
  case FAKESRC_PROP_DATARATE:
    self->datarate = g_value_get_int(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
}

static void mrw_fake_src_get_property(GObject *obj, guint id, GValue *value, GParamSpec *pspec) {
  MrwFakeSrc *self = MRW_FAKE_SRC(obj);
  switch (id) {
  case FAKESRC_PROP_NUM_BUFFERS:
    g_value_set_int(value, self->num_buffers);
    break;
  case FAKESRC_PROP_SIZEMAX:
    g_value_set_int(value, self->sizemax);
    break;
  case FAKESRC_PROP_SIZETYPE:
    g_value_set_enum(value, self->sizetype);
    break;
  case FAKESRC_PROP_FILLTYPE:
    g_value_set_enum(value, self->filltype);
    break;
  case FAKESRC_PROP_FLAGS:
    g_value_set_flags(value, self->buffer_flags);
    break;
  case FAKESRC_PROP_SILENT:
    g_value_set_boolean(value, self->silent);
    break;
  case FAKESRC_PROP_IS_LIVE:
    g_value_set_boolean(value, self->is_live);
    break;
  case FAKESRC_PROP_DATARATE:
    g_value_set_int(value, self->datarate);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
}

// Split so that the product cannot overflow for a rate that fits in 31 bits.
static guint64 bytes_to_time(guint64 bytes, guint64 rate) {
  // Whole seconds first, then the rest. With 10000 bytes at 4096 per second: 10000 / 4096 gives 2
  // s, and the remaining 1808 bytes give 441406250 ns, together 2441406250 ns. The result is
  // rounded down, and rate must not be 0, which both callers check beforehand.
  return bytes / rate * 1000000000u + bytes % rate * 1000000000u / rate;
}

// Pulled data: sizemax-sized blocks until num-buffers blocks were served.
static MrwFlowReturn fake_src_getrange(MrwPad *pad, MrwObject *parent, guint64 offset, guint size, GBytes **out) {
  MrwFakeSrc *self = MRW_FAKE_SRC(parent);
  guint block = self->sizetype == FAKE_SRC_SIZE_EMPTY ? 0 : (guint)MAX(self->sizemax, 0);
  // The cast comes before the multiplication, so two large 31-bit values do not overflow. Three
  // buffers of 4096 give a total of 12288; a pull of 4096 at offset 10000 then yields 2288 bytes,
  // and one at 12288 yields EOS.
  guint64 total = self->num_buffers < 0 ? G_MAXUINT64 : (guint64)self->num_buffers * block;
  if (offset >= total) {
    *out = g_bytes_new(nullptr, 0);
    return MRW_FLOW_EOS;
  }
  // One buffer is at most sizemax bytes, so that num-buffers counts buffers.
  size = (guint)MIN((guint64)MIN(size, block), total - offset);
  // Memory comes already zeroed, so the zero fill needs no step of its own.
  auto *data = static_cast<guint8 *>(g_malloc0(size));
  if (self->filltype == FAKE_SRC_FILL_PATTERN)
    for (guint i = 0; i < size; ++i)
      data[i] = (guint8)(offset + i);
  if (self->datarate > 0) {
    // The duration is the end time minus the start time, not the size converted by itself, so each
    // buffer ends exactly where the next begins and rounding does not add up. One-byte buffers at
    // 3 bytes per second last 333333333, 333333333 and 333333334 ns, together exactly one second.
    guint64 pts = bytes_to_time(offset, (guint64)self->datarate);
    *out = mrw_buffer_new_timed(data, size, pts, bytes_to_time(offset + size, (guint64)self->datarate) - pts);
  } else {
    *out = g_bytes_new_take(data, size);
  }
  // Handlers run here, inside the pull, so the caller gets the buffer only after they have
  // returned. The EOS path above emits nothing.
  g_signal_emit(self, fake_src_handoff, 0, *out, pad);
  return MRW_FLOW_OK;
}

// Known for a timed source with an end.
static gboolean fake_src_query_duration(MrwPad *, MrwObject *parent, guint64 *duration) {
  MrwFakeSrc *self = MRW_FAKE_SRC(parent);
  // Without a rate there are no times, and without a buffer limit there is no end; in both cases
  // the duration is reported as unknown.
  if (self->datarate <= 0 || self->num_buffers < 0)
    return FALSE;
  // Must be the same block size as in fake_src_getrange, or the duration would not match the data
  // served. Ten buffers of 4096 bytes at 8192 bytes per second last 5 s.
  guint block = self->sizetype == FAKE_SRC_SIZE_EMPTY ? 0 : (guint)MAX(self->sizemax, 0);
  *duration = bytes_to_time((guint64)self->num_buffers * block, (guint64)self->datarate);
  return TRUE;
}

// A live source makes no data in PAUSED, so a pipeline with one has nothing to preroll.
static MrwStateChangeReturn mrw_fake_src_change_state(MrwElement *e, MrwStateChange transition) {
  // The parent goes first, so that its failure is passed on unchanged. Only a result other than
  // failure is replaced by NO_PREROLL, and only on the way up from READY to PAUSED.
  MrwStateChangeReturn ret = MRW_ELEMENT_CLASS(mrw_fake_src_parent_class)->change_state(e, transition);
  if (ret != MRW_STATE_CHANGE_FAILURE && transition == MRW_STATE_CHANGE_READY_TO_PAUSED && MRW_FAKE_SRC(e)->is_live)
    return MRW_STATE_CHANGE_NO_PREROLL;
  return ret;
}

// The enum and flags types are registered from here as a side effect, when the property specs ask
// for their type ids.
static void mrw_fake_src_class_init(MrwFakeSrcClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->set_property = mrw_fake_src_set_property;
  oc->get_property = mrw_fake_src_get_property;
  g_object_class_install_property(oc, FAKESRC_PROP_NUM_BUFFERS,
                                  g_param_spec_int("num-buffers", "num-buffers",
                                                   "Number of buffers to output before sending EOS (-1 = unlimited)",
                                                   -1, G_MAXINT, -1, rw_flags));
  g_object_class_install_property(
      oc, FAKESRC_PROP_SIZEMAX,
      g_param_spec_int("sizemax", "sizemax", "Maximum buffer size", 0, G_MAXINT, 4096, rw_flags));
  g_object_class_install_property(oc, FAKESRC_PROP_SIZETYPE,
                                  g_param_spec_enum("sizetype", "sizetype", "How to determine buffer sizes",
                                                    fake_src_size_type_get_type(), FAKE_SRC_SIZE_FIXED, rw_flags));
  g_object_class_install_property(oc, FAKESRC_PROP_FILLTYPE,
                                  g_param_spec_enum("filltype", "filltype", "How to fill the buffer, if at all",
                                                    fake_src_fill_type_get_type(), FAKE_SRC_FILL_ZERO, rw_flags));
  g_object_class_install_property(oc, FAKESRC_PROP_FLAGS,
                                  g_param_spec_flags("buffer-flags", "Buffer flags", "Flags set on every buffer",
                                                     fake_src_buffer_flags_get_type(), 0, rw_flags));
  g_object_class_install_property(
      oc, FAKESRC_PROP_SILENT, g_param_spec_boolean("silent", "Silent", "Don't emit handoff signals", TRUE, rw_flags));
  g_object_class_install_property(oc, FAKESRC_PROP_IS_LIVE,
                                  g_param_spec_boolean("is-live", "Is this a live source",
                                                       "True if the element cannot produce data in PAUSED", FALSE,
                                                       static_cast<GParamFlags>(rw_flags | MRW_PARAM_MUTABLE_READY)));
  g_object_class_install_property(oc, FAKESRC_PROP_DATARATE,
                                  g_param_spec_int("datarate", "Datarate",
                                                   "Timestamps buffers with number of bytes per second (0 = none)", 0,
                                                   G_MAXINT, 0, rw_flags));
  // The id is stored in a variable shared by all instances. It is set before the first instance
  // exists, so fake_src_getrange can rely on it.
  fake_src_handoff = new_handoff_signal(G_TYPE_FROM_CLASS(klass));
  MrwElementClass *ec = MRW_ELEMENT_CLASS(klass);
  ec->change_state = mrw_fake_src_change_state;
  mrw_element_class_set_metadata(ec, "Fake Source", "Source", "Push empty (no data) buffers around",
                                 "The Morwen developers");
  mrw_element_class_add_static_pad_template(ec, &any_src);
}

// Sets the fields whose defaults are not zero, with the same values as in the property specs; the
// others keep the zero that GObject fills in. num_buffers matters most: left at 0, the source
// would answer the first pull with EOS.
static void mrw_fake_src_init(MrwFakeSrc *self) {
  self->num_buffers = -1;
  self->sizemax = 4096;
  self->sizetype = FAKE_SRC_SIZE_FIXED;
  self->filltype = FAKE_SRC_FILL_ZERO;
  self->silent = TRUE;
  mrw_element_set_flags(MRW_ELEMENT(self), MRW_ELEMENT_FLAG_SOURCE);
  MrwPad *pad = add_template_pad(MRW_ELEMENT(self), "src");
  mrw_pad_set_getrange_function(pad, fake_src_getrange);
  mrw_pad_set_query_duration_function(pad, fake_src_query_duration);
}

/* ---- fakesink ---- */

#define MRW_TYPE_FAKE_SINK (mrw_fake_sink_get_type())
// A sink that is pushed to. For each buffer, fake_sink_chain checks the limit, waits for the
// buffer's time if sync is set, counts it, writes the status text unless silent, and emits the
// signal.
G_DECLARE_FINAL_TYPE(MrwFakeSink, mrw_fake_sink, MRW, FAKE_SINK, MrwElement)
struct _MrwFakeSink {
  MrwElement parent_instance;
  gboolean silent;
  gboolean sync;
  // -1 accepts buffers without limit; 0 refuses even the first one.
  gint num_buffers;
  // Number of buffers accepted so far. A buffer that is refused with EOS is not counted.
  gint received;
  // Owned text about the latest buffer; null until one arrives while silent is off.
  gchar *last_message;
};
G_DEFINE_TYPE(MrwFakeSink, mrw_fake_sink, MRW_TYPE_ELEMENT)
static guint fake_sink_handoff = 0;

enum {
  FAKESINK_PROP_0,
  FAKESINK_PROP_SILENT,
  FAKESINK_PROP_SYNC,
  FAKESINK_PROP_NUM_BUFFERS,
  FAKESINK_PROP_LAST_MESSAGE
};

static void mrw_fake_sink_set_property(GObject *obj, guint id, const GValue *value, GParamSpec *pspec) {
  MrwFakeSink *self = MRW_FAKE_SINK(obj);
  switch (id) {
  case FAKESINK_PROP_SILENT:
    self->silent = g_value_get_boolean(value);
    break;
  case FAKESINK_PROP_SYNC:
    // The field and the flag have to change together: the chain function goes by the field when it
    // waits, and the flag tells that the element needs a clock to do so.
    self->sync = g_value_get_boolean(value);
    if (self->sync)
      mrw_element_set_flags(MRW_ELEMENT(self), MRW_ELEMENT_FLAG_REQUIRE_CLOCK);
    else
      mrw_element_unset_flags(MRW_ELEMENT(self), MRW_ELEMENT_FLAG_REQUIRE_CLOCK);
    break;
  case FAKESINK_PROP_NUM_BUFFERS:
    self->num_buffers = g_value_get_int(value);
    break;
  // There is no case for "last-message", since it is registered as readable only and GObject
  // rejects writes to it before they get here.
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
}

static void mrw_fake_sink_get_property(GObject *obj, guint id, GValue *value, GParamSpec *pspec) {
  MrwFakeSink *self = MRW_FAKE_SINK(obj);
  switch (id) {
  case FAKESINK_PROP_SILENT:
    g_value_set_boolean(value, self->silent);
    break;
  case FAKESINK_PROP_SYNC:
    g_value_set_boolean(value, self->sync);
    break;
  case FAKESINK_PROP_NUM_BUFFERS:
    g_value_set_int(value, self->num_buffers);
    break;
  case FAKESINK_PROP_LAST_MESSAGE:
    // g_value_set_string makes a copy, so the reader keeps a valid string when the next buffer
    // replaces the message.
    g_value_set_string(value, self->last_message);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
}

static MrwFlowReturn fake_sink_chain(MrwPad *pad, MrwObject *parent, GBytes *buffer) {
  MrwFakeSink *self = MRW_FAKE_SINK(parent);
  // The limit is tested before the buffer is counted. With num-buffers at 2, the first two buffers
  // are accepted and the third gets EOS.
  if (self->num_buffers >= 0 && self->received >= self->num_buffers)
    return MRW_FLOW_EOS;
  guint64 pts = 0;
  // Waiting comes before the count, the message and the signal, so these happen when the buffer is
  // due. A buffer without a time passes straight through.
  if (self->sync && mrw_buffer_get_times(buffer, &pts, nullptr) && pts != MRW_CLOCK_TIME_NONE)
    mrw_element_wait_running_time(MRW_ELEMENT(self), pts);
  self->received++;
  // The text is built only on request, which spares an allocation for each buffer in the default,
  // silent case.
  if (!self->silent) {
    g_free(self->last_message);
    self->last_message =
        g_strdup_printf("chain   ******* (%s:%s) (%" G_GSIZE_FORMAT " bytes)", mrw_object_get_name(parent),
                        mrw_object_get_name(MRW_OBJECT(pad)), g_bytes_get_size(buffer));
    // The message changes from inside the element and not through g_object_set, so listeners hear
    // of it only by this explicit notify. It comes after the assignment, so they read the new
    // text.
    g_object_notify(G_OBJECT(self), "last-message");
  }
  // Emitted whatever the value of silent, which governs only the message here.
  g_signal_emit(self, fake_sink_handoff, 0, buffer, pad);
  return MRW_FLOW_OK;
}

static void mrw_fake_sink_finalize(GObject *obj) {
  g_free(MRW_FAKE_SINK(obj)->last_message);
  G_OBJECT_CLASS(mrw_fake_sink_parent_class)->finalize(obj);
}

static void mrw_fake_sink_class_init(MrwFakeSinkClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->set_property = mrw_fake_sink_set_property;
  oc->get_property = mrw_fake_sink_get_property;
  oc->finalize = mrw_fake_sink_finalize;
  g_object_class_install_property(
      oc, FAKESINK_PROP_SILENT,
      g_param_spec_boolean("silent", "Silent", "Don't produce last-message events", TRUE, rw_flags));
  g_object_class_install_property(oc, FAKESINK_PROP_SYNC,
                                  g_param_spec_boolean("sync", "Sync", "Sync on the clock", FALSE, rw_flags));
  g_object_class_install_property(oc, FAKESINK_PROP_NUM_BUFFERS,
                                  g_param_spec_int("num-buffers", "num-buffers",
                                                   "Number of buffers to accept going EOS (-1 = unlimited)", -1,
                                                   G_MAXINT, -1, rw_flags));
  // Read-only to users; the value comes from fake_sink_chain alone.
  g_object_class_install_property(
      oc, FAKESINK_PROP_LAST_MESSAGE,
      g_param_spec_string("last-message", "Last Message", "The message describing current status", nullptr,
                          static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  fake_sink_handoff = new_handoff_signal(G_TYPE_FROM_CLASS(klass));
  MrwElementClass *ec = MRW_ELEMENT_CLASS(klass);
  mrw_element_class_set_metadata(ec, "Fake Sink", "Sink", "Black hole for data", "The Morwen developers");
  mrw_element_class_add_static_pad_template(ec, &any_sink);
}

// sync needs no line of its own: it starts as zero, and the clock flag has not been set either, so
// the two agree. num_buffers has to be -1, because 0 would refuse every buffer.
static void mrw_fake_sink_init(MrwFakeSink *self) {
  self->silent = TRUE;
  self->num_buffers = -1;
  mrw_element_set_flags(MRW_ELEMENT(self), MRW_ELEMENT_FLAG_SINK);
  mrw_pad_set_chain_function(add_template_pad(MRW_ELEMENT(self), "sink"), fake_sink_chain);
}

/* ---- filesink ---- */

#define MRW_TYPE_FILE_SINK (mrw_file_sink_get_type())
// The writing counterpart of the file source, fed by pushes. The file is opened on NULL to READY,
// each buffer is appended at the descriptor's current position, and the file is closed on READY to
// NULL.
G_DECLARE_FINAL_TYPE(MrwFileSink, mrw_file_sink, MRW, FILE_SINK, MrwElement)
struct _MrwFileSink {
  MrwElement parent_instance;
  gchar *location;
  // -1 while closed, as in the file source; the chain function and the location setter test it.
  int fd;
};
G_DEFINE_TYPE(MrwFileSink, mrw_file_sink, MRW_TYPE_ELEMENT)

enum { FILESINK_PROP_0, FILESINK_PROP_LOCATION };

static void mrw_file_sink_set_property(GObject *obj, guint id, const GValue *value, GParamSpec *pspec) {
  MrwFileSink *self = MRW_FILE_SINK(obj);
  switch (id) {
  case FILESINK_PROP_LOCATION:
    // While the file is open, the name has to stay that of the file being written, as the error
    // messages quote it. The change is dropped with a warning.
    if (self->fd >= 0) {
      g_warning("Changing the location of an open file sink is not supported");
      break;
    }
    g_free(self->location);
    // A null value gives a null copy, which clears the name; going to READY then fails until a new
    // one is set.
    self->location = g_value_dup_string(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
}

static void mrw_file_sink_get_property(GObject *obj, guint id, GValue *value, GParamSpec *pspec) {
  MrwFileSink *self = MRW_FILE_SINK(obj);
  switch (id) {
  case FILESINK_PROP_LOCATION:
    g_value_set_string(value, self->location);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
}

// Writes the whole buffer or reports an error. After an error, the part already written stays in
// the file.
static MrwFlowReturn file_sink_chain(MrwPad *, MrwObject *parent, GBytes *buffer) {
  MrwFileSink *self = MRW_FILE_SINK(parent);
  if (self->fd < 0)
    return MRW_FLOW_ERROR;
  gsize size = 0;
  // The data pointer may be null for an empty buffer, but size is then 0, so the loop is skipped
  // and the result is OK.
  auto *data = static_cast<const guint8 *>(g_bytes_get_data(buffer, &size));
  while (size > 0) {
    // write may take only part of the data, so pointer and size move on by what was taken. If 4096
    // of 10000 bytes went out, the next round offers the remaining 5904.
    ssize_t n = write(self->fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO stands in to give the message a meaningful text.
      // Treating 0 as an error also keeps the loop from spinning without progress.
      int err = n < 0 ? errno : EIO;
      mrw_element_post_error(MRW_ELEMENT(self), MRW_RESOURCE_ERROR, MRW_RESOURCE_ERROR_FAILED, nullptr,
                             "Error while writing to file \"%s\": %s", self->location, g_strerror(err));
      return MRW_FLOW_ERROR;
    }
    data += n;
    size -= n;
  }
  return MRW_FLOW_OK;
}

// As in the file source, the file is opened before the parent is called, so a failure stops the
// transition early. A close error is only posted as a message and does not fail the transition.
static MrwStateChangeReturn mrw_file_sink_change_state(MrwElement *e, MrwStateChange transition) {
  MrwFileSink *self = MRW_FILE_SINK(e);
  if (transition == MRW_STATE_CHANGE_NULL_TO_READY) {
    if (self->location == nullptr || *self->location == '\0') {
      mrw_element_post_error(e, MRW_RESOURCE_ERROR, MRW_RESOURCE_ERROR_NOT_FOUND, nullptr,
                             "No file name specified for writing.");
      return MRW_STATE_CHANGE_FAILURE;
    }
    // O_TRUNC empties an existing file as soon as the element reaches READY, before any buffer has
    // arrived. The mode 0666 applies only to a newly created file and is reduced by the process's
    // umask.
    self->fd = open(self->location, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (self->fd < 0) {
      int err = errno;
      mrw_element_post_error(e, MRW_RESOURCE_ERROR, MRW_RESOURCE_ERROR_OPEN_READ, nullptr,
                             "Could not open file \"%s\" for writing: %s", self->location, g_strerror(err));
      return MRW_STATE_CHANGE_FAILURE;
    }
  }
  if (transition == MRW_STATE_CHANGE_READY_TO_NULL && self->fd >= 0) {
    // A failed close can mean data that never reached the file.
    if (close(self->fd) != 0)
      mrw_element_post_error(e, MRW_RESOURCE_ERROR, MRW_RESOURCE_ERROR_FAILED, nullptr, "Error closing file \"%s\": %s",
                             self->location, g_strerror(errno));
    // Reset even when close failed: the descriptor must not be closed again, since its number may
    // already be in use for something else.
    self->fd = -1;
  }
  return MRW_ELEMENT_CLASS(mrw_file_sink_parent_class)->change_state(e, transition);
}

// Covers an element that is released while still open. Here the descriptor is closed without
// posting a message, as the element is already being destroyed.
static void mrw_file_sink_finalize(GObject *obj) {
  MrwFileSink *self = MRW_FILE_SINK(obj);
  if (self->fd >= 0)
    close(self->fd);
  g_free(self->location);
  G_OBJECT_CLASS(mrw_file_sink_parent_class)->finalize(obj);
}

static void mrw_file_sink_class_init(MrwFileSinkClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->set_property = mrw_file_sink_set_property;
  oc->get_property = mrw_file_sink_get_property;
  oc->finalize = mrw_file_sink_finalize;
  g_object_class_install_property(oc, FILESINK_PROP_LOCATION,
                                  g_param_spec_string("location", "File Location", "Location of the file to write",
                                                      nullptr,
                                                      static_cast<GParamFlags>(rw_flags | MRW_PARAM_MUTABLE_READY)));
  MrwElementClass *ec = MRW_ELEMENT_CLASS(klass);
  ec->change_state = mrw_file_sink_change_state;
  mrw_element_class_set_metadata(ec, "File Sink", "Sink/File", "Write stream to a file", "The Morwen developers");
  mrw_element_class_add_static_pad_template(ec, &any_sink);
}

// The -1 is needed for the same reason as in the file source: the zero from GObject would pass for
// an open descriptor.
static void mrw_file_sink_init(MrwFileSink *self) {
  self->fd = -1;
  mrw_element_set_flags(MRW_ELEMENT(self), MRW_ELEMENT_FLAG_SINK);
  mrw_pad_set_chain_function(add_template_pad(MRW_ELEMENT(self), "sink"), file_sink_chain);
}

/* ---- identity ---- */

#define MRW_TYPE_IDENTITY (mrw_identity_get_type())
// Passes data on in either direction of control. Pushed buffers enter at the sink pad through
// identity_chain, where the error countdown, the random drop and the signal take place; pulls
// enter at the src pad and are forwarded to the sink pad as they are.
G_DECLARE_FINAL_TYPE(MrwIdentity, mrw_identity, MRW, IDENTITY, MrwElement)
struct _MrwIdentity {
  MrwElement parent_instance;
  gboolean silent;
  // From 0, which drops nothing, to 1, which drops everything; the property spec sets these
  // bounds.
  gfloat drop_probability;
  // A running countdown and not a fixed setting, so reading the property during a stream gives the
  // buffers still left. -1 switches it off.
  gint error_after;
  gint64 ts_offset;
  // Set once in init, so that pushing a buffer needs no lookup by name.
  MrwPad *src;
};
G_DEFINE_TYPE(MrwIdentity, mrw_identity, MRW_TYPE_ELEMENT)
static guint identity_handoff = 0;

enum { IDENTITY_PROP_0, IDENTITY_PROP_SILENT, IDENTITY_PROP_DROP, IDENTITY_PROP_ERROR_AFTER, IDENTITY_PROP_TS_OFFSET };

static void mrw_identity_set_property(GObject *obj, guint id, const GValue *value, GParamSpec *pspec) {
  MrwIdentity *self = MRW_IDENTITY(obj);
  switch (id) {
  case IDENTITY_PROP_SILENT:
    self->silent = g_value_get_boolean(value);
    break;
  case IDENTITY_PROP_DROP:
    self->drop_probability = g_value_get_float(value);
    break;
  case IDENTITY_PROP_ERROR_AFTER:
    self->error_after = g_value_get_int(value);
    break;
  case IDENTITY_PROP_TS_OFFSET:
    self->ts_offset = g_value_get_int64(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
}

static void mrw_identity_get_property(GObject *obj, guint id, GValue *value, GParamSpec *pspec) {
  MrwIdentity *self = MRW_IDENTITY(obj);
  switch (id) {
  case IDENTITY_PROP_SILENT:
    g_value_set_boolean(value, self->silent);
    break;
  case IDENTITY_PROP_DROP:
    g_value_set_float(value, self->drop_probability);
    break;
  case IDENTITY_PROP_ERROR_AFTER:
    g_value_set_int(value, self->error_after);
    break;
  case IDENTITY_PROP_TS_OFFSET:
    g_value_set_int64(value, self->ts_offset);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
}

static MrwFlowReturn identity_chain(MrwPad *pad, MrwObject *parent, GBytes *buffer) {
  MrwIdentity *self = MRW_IDENTITY(parent);
  // With error-after at 2, the first two buffers lower it to 1 and 0, and the third one fails. It
  // then stays at 0, so further buffers fail as well until the property is set again.
  if (self->error_after == 0) {
    mrw_element_post_error(MRW_ELEMENT(self), MRW_CORE_ERROR, MRW_CORE_ERROR_FAILED, nullptr,
                           "Failed after iterations as requested.");
    return MRW_FLOW_ERROR;
  }
  // Counted before the drop below, so dropped buffers use up the countdown too. A negative value
  // is left as it is.
  if (self->error_after > 0)
    self->error_after--;
  // g_random_double is at least 0 and below 1, so a probability of 1 drops each buffer. The test
  // for > 0 avoids drawing a number when dropping is off. A drop returns OK, so the sender goes on
  // as if the buffer had been delivered, and no signal is emitted for it.
  if (self->drop_probability > 0 && g_random_double() < self->drop_probability)
    return MRW_FLOW_OK;
  g_signal_emit(self, identity_handoff, 0, buffer, pad);
  // The result from downstream goes back to the sender, so that an EOS or an error further on also
  // stops the elements before this one.
  return mrw_pad_push(self->src, buffer);
}

// Called when downstream pulls from the src pad. Offset and size go through unchanged, since the
// element neither adds nor removes bytes. The pad reference from the lookup is released
// automatically on return.
static MrwFlowReturn identity_getrange(MrwPad *, MrwObject *parent, guint64 offset, guint size, GBytes **out) {
  g_autoptr(MrwPad) sink = mrw_element_get_static_pad(MRW_ELEMENT(parent), "sink");
  return mrw_pad_pull_range(sink, offset, size, out);
}

// The length downstream sees is that of whatever feeds the sink pad, and the query fails when that
// one does.
static gboolean identity_query_length(MrwPad *, MrwObject *parent, guint64 *length) {
  g_autoptr(MrwPad) sink = mrw_element_get_static_pad(MRW_ELEMENT(parent), "sink");
  return mrw_pad_peer_query_length(sink, length);
}

// Both pad templates are added here, as mrw_identity_init creates one pad from each.
static void mrw_identity_class_init(MrwIdentityClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->set_property = mrw_identity_set_property;
  oc->get_property = mrw_identity_get_property;
  g_object_class_install_property(
      oc, IDENTITY_PROP_SILENT,
      g_param_spec_boolean("silent", "silent", "Don't produce last-message events", TRUE, rw_flags));
  g_object_class_install_property(oc, IDENTITY_PROP_DROP,
                                  g_param_spec_float("drop-probability", "Drop Probability",
                                                     "The probability that a buffer is dropped", 0.0f, 1.0f, 0.0f,
                                                     rw_flags));
  g_object_class_install_property(
      oc, IDENTITY_PROP_ERROR_AFTER,
      g_param_spec_int("error-after", "Error After", "Error after N buffers", -1, G_MAXINT, -1, rw_flags));
  g_object_class_install_property(oc, IDENTITY_PROP_TS_OFFSET,
                                  g_param_spec_int64("ts-offset", "Timestamp offset for buffers",
                                                     "Timestamp offset in nanoseconds for buffers", G_MININT64,
                                                     G_MAXINT64, 0, rw_flags));
  identity_handoff = new_handoff_signal(G_TYPE_FROM_CLASS(klass));
  MrwElementClass *ec = MRW_ELEMENT_CLASS(klass);
  mrw_element_class_set_metadata(ec, "Identity", "Generic", "Pass data without modification", "The Morwen developers");
  mrw_element_class_add_static_pad_template(ec, &any_sink);
  mrw_element_class_add_static_pad_template(ec, &any_src);
}

// The chain function belongs to the sink pad, where pushes arrive; getrange and the length query
// belong to the src pad, where pulls arrive. error_after must start at -1, because with 0 the
// first buffer would already fail.
static void mrw_identity_init(MrwIdentity *self) {
  self->silent = TRUE;
  self->error_after = -1;
  mrw_pad_set_chain_function(add_template_pad(MRW_ELEMENT(self), "sink"), identity_chain);
  self->src = add_template_pad(MRW_ELEMENT(self), "src");
  mrw_pad_set_getrange_function(self->src, identity_getrange);
  mrw_pad_set_query_length_function(self->src, identity_query_length);
}

// The && chain stops at the first registration that fails and returns false; names registered
// before that are not taken back here. The two file elements get the primary rank, the others
// none.
static gboolean core_elements_init(MrwPlugin *plugin) {
  return mrw_element_register(plugin, "filesrc", MRW_RANK_PRIMARY, MRW_TYPE_FILE_SRC) &&
         mrw_element_register(plugin, "fakesrc", MRW_RANK_NONE, MRW_TYPE_FAKE_SRC) &&
         mrw_element_register(plugin, "fakesink", MRW_RANK_NONE, MRW_TYPE_FAKE_SINK) &&
         mrw_element_register(plugin, "identity", MRW_RANK_NONE, MRW_TYPE_IDENTITY) &&
         mrw_element_register(plugin, "typefind", MRW_RANK_NONE, MRW_TYPE_TYPE_FIND_ELEMENT) &&
         mrw_element_register(plugin, "filesink", MRW_RANK_PRIMARY, MRW_TYPE_FILE_SINK) &&
         mrw_element_register(plugin, "bin", MRW_RANK_NONE, MRW_TYPE_BIN) &&
         mrw_element_register(plugin, "pipeline", MRW_RANK_NONE, MRW_TYPE_PIPELINE);
}

// The values are positional, so their order must follow the fields of MrwPluginDesc. In C++ a
// const object at this level is local to its source file unless an extern declaration is visible
// before it, so that declaration is needed for use from elsewhere.
const MrwPluginDesc mrw_core_elements_desc = {
    MRW_VERSION_MAJOR,  MRW_VERSION_MINOR, "coreelements",   "Standard elements of the Morwen core",
    core_elements_init, MRW_VERSION_TEXT,  "LGPL",           MRW_SOURCE_MODULE,
    MRW_PACKAGE_NAME,   MRW_ORIGIN_URL,    MRW_RELEASE_DATE, {}};

/* ---- core tracers ---- */

// Counts the state changes it is told about; the hooks that feed tracers come with the
// pipeline launcher.
#define MRW_TYPE_STATE_LOG_TRACER (mrw_state_log_tracer_get_type())
G_DECLARE_FINAL_TYPE(MrwStateLogTracer, mrw_state_log_tracer, MRW, STATE_LOG_TRACER, MrwTracer)
struct _MrwStateLogTracer {
  MrwTracer parent_instance;
};
G_DEFINE_TYPE(MrwStateLogTracer, mrw_state_log_tracer, MRW_TYPE_TRACER)
static void mrw_state_log_tracer_class_init(MrwStateLogTracerClass *) {}
// Empty like the class_init, yet both have to exist, because G_DEFINE_TYPE declares them and
// refers to them by name.
static void mrw_state_log_tracer_init(MrwStateLogTracer *) {}

// Passes the result of the single registration on as the result of the plugin's init.
static gboolean core_tracers_init(MrwPlugin *plugin) {
  return mrw_tracer_register(plugin, "statelog", MRW_TYPE_STATE_LOG_TRACER);
}

// A plugin of its own, with its own init function, so the tracers are registered separately from
// the elements. The order of the values matters here too.
const MrwPluginDesc mrw_core_tracers_desc = {
    MRW_VERSION_MAJOR, MRW_VERSION_MINOR, "coretracers",    "Tracers of the Morwen core",
    core_tracers_init, MRW_VERSION_TEXT,  "LGPL",           MRW_SOURCE_MODULE,
    MRW_PACKAGE_NAME,  MRW_ORIGIN_URL,    MRW_RELEASE_DATE, {}};
