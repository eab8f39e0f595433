/* Helpers shared by the typelib tool tests: a small XML tree of GIR files read independently of
 * the compiler's parser, temporary directories and child processes. */
#pragma once

#include <glib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

struct XmlElement
{
  std::string name;
  std::map<std::string, std::string> attrs;
  std::vector<std::unique_ptr<XmlElement>> children;
  int line = 0;

  const char *
  attr (const char *key) const
  {
    auto it = attrs.find (key);
    return it == attrs.end () ? nullptr : it->second.c_str ();
  }
  std::vector<const XmlElement *> all (const char *child_name) const;
  const XmlElement *first (const char *child_name) const;
};

std::unique_ptr<XmlElement> xml_read_file (const std::string &path);

/* A directory under the system temporary directory, removed with its contents at the end. */
class TempDir
{
public:
  TempDir ();
  ~TempDir ();
  const std::string &
  path () const
  {
    return path_;
  }
  std::string
  file (const std::string &name) const
  {
    return path_ + "/" + name;
  }
  std::string write (const std::string &name, const std::string &contents) const;

private:
  std::string path_;
};

struct RunResult
{
  int status = -1; /* exit status, or -1 when the child did not exit normally */
  std::string out, err;
};

/* Runs argv[0] from the build's bin directory (or an absolute program) with extra environment
 * entries "NAME=value" ("NAME=" unsets nothing: it sets an empty value). */
RunResult run_program (const std::vector<std::string> &argv,
                       const std::vector<std::string> &env = {}, const std::string &cwd = "",
                       const std::string &stdout_path = "");

std::string bin_path (const std::string &program);
std::string read_file (const std::string &path);
