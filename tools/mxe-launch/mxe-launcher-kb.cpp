/* The keyboard reader of mxe-launch-1.0: a thread waits for terminal input or its stop event and
 * queues one idle callback per wake; the callback reads one key on the main loop. */
#include "mxe-launcher-kb.h"

#include <mrw/mrw.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

struct KbReader {
  GThread *thread = nullptr;
  int stop_event = -1; // eventfd: signalled once to stop the thread
  int console = STDIN_FILENO;
  struct termios saved;
  gboolean closing = FALSE;
  gboolean idle_pending = FALSE; // the thread waits until the main loop took the key
  GMutex lock;
  GCond taken;
};

KbReader *reader = nullptr;
MrwPlayKbFunc kb_callback = nullptr;
gpointer kb_user_data = nullptr;

// One key from the terminal, without waiting: an escape sequence of an arrow key, or one byte.
gboolean read_key(gpointer) {
  if (reader != nullptr) {
    g_mutex_lock(&reader->lock);
    reader->idle_pending = FALSE;
    g_cond_signal(&reader->taken);
    g_mutex_unlock(&reader->lock);
  }
  struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
  if (kb_callback == nullptr || poll(&pfd, 1, 0) <= 0)
    return G_SOURCE_REMOVE;
  char c;
  if (read(STDIN_FILENO, &c, 1) != 1)
    return G_SOURCE_REMOVE;
  gchar key[4] = {c, 0, 0, 0};
  if (c == 27) {
    // The rest of an arrow key's sequence arrives together with its escape.
    char rest[2];
    struct pollfd more = {STDIN_FILENO, POLLIN, 0};
    if (poll(&more, 1, 20) > 0 && read(STDIN_FILENO, &rest[0], 1) == 1 && rest[0] == '[' && poll(&more, 1, 20) > 0 &&
        read(STDIN_FILENO, &rest[1], 1) == 1 && strchr("ABCD", rest[1])) {
      key[1] = '[';
      key[2] = rest[1];
    }
  }
  kb_callback(key, kb_user_data);
  return G_SOURCE_REMOVE;
}

gpointer reader_thread(gpointer data) {
  auto *r = static_cast<KbReader *>(data);
  if (kb_callback == nullptr)
    return nullptr;
  for (;;) {
    struct pollfd fds[2] = {{r->stop_event, POLLIN, 0}, {r->console, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      MRW_WARNING_OBJECT(nullptr, "Waiting for terminal input failed: %s", g_strerror(errno));
      return nullptr;
    }
    g_mutex_lock(&r->lock);
    if (r->closing) {
      g_mutex_unlock(&r->lock);
      return nullptr;
    }
    if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      g_mutex_unlock(&r->lock);
      return nullptr;
    }
    if (fds[1].revents & POLLIN) {
      r->idle_pending = TRUE;
      g_idle_add(read_key, nullptr);
      while (r->idle_pending && !r->closing)
        g_cond_wait(&r->taken, &r->lock);
    }
    g_mutex_unlock(&r->lock);
  }
}

void stop_reader() {
  g_mutex_lock(&reader->lock);
  reader->closing = TRUE;
  g_cond_signal(&reader->taken);
  g_mutex_unlock(&reader->lock);
  guint64 one = 1;
  if (write(reader->stop_event, &one, sizeof one) < 0)
    MRW_WARNING_OBJECT(nullptr, "Could not signal the keyboard reader: %s", g_strerror(errno));
  if (reader->thread != nullptr)
    g_thread_join(reader->thread);
  close(reader->stop_event);
  tcsetattr(reader->console, TCSANOW, &reader->saved);
  g_mutex_clear(&reader->lock);
  g_cond_clear(&reader->taken);
  delete reader;
  reader = nullptr;
}

} // namespace

gboolean mrw_play_kb_set_key_handler(MrwPlayKbFunc kb_func, gpointer user_data) {
  if (!isatty(STDIN_FILENO)) {
    MRW_LOG_AT(MRW_LEVEL_INFO, nullptr, "stdin is not connected to a terminal");
    return FALSE;
  }
  if (reader != nullptr)
    stop_reader();
  if (kb_func == nullptr) {
    kb_callback = nullptr;
    kb_user_data = nullptr;
    return TRUE;
  }
  auto *r = new KbReader;
  r->stop_event = eventfd(0, EFD_CLOEXEC);
  if (r->stop_event < 0) {
    MRW_WARNING_OBJECT(nullptr, "Couldn't create event handle");
    delete r;
    return FALSE;
  }
  struct termios raw;
  if (tcgetattr(r->console, &r->saved) != 0) {
    MRW_WARNING_OBJECT(nullptr, "Couldn't get console handle");
    close(r->stop_event);
    delete r;
    return FALSE;
  }
  // Keys arrive one by one and unechoed; interrupts still reach the process.
  raw = r->saved;
  raw.c_lflag &= ~(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(r->console, TCSANOW, &raw);
  g_mutex_init(&r->lock);
  g_cond_init(&r->taken);
  kb_callback = kb_func;
  kb_user_data = user_data;
  reader = r;
  r->thread = g_thread_new("mrw-play-kb", reader_thread, r);
  return TRUE;
}
