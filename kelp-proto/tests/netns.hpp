// Network namespaces made by a test (as root): each one private to the test process, named
// after it and its pid, holding test addresses on its loopback interface or on veth links to
// other test namespaces; a thread enters one to open sockets and start servers inside it. Every
// namespace is deleted when its object goes, and namespaces left behind by a test process that
// died are deleted by the next test that makes one.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace netns_test {

// Runs a program (looked up in the usual system directories) with its output on our standard
// error; true when it exits with status 0.
bool run(const std::vector<std::string>& argv);

// Why namespaces cannot be made here (not root, no `ip`), or nothing when they can.
std::optional<std::string> unavailable();

class Namespace {
public:
    // A new namespace "kelpt-<tag>-<pid>-<n>" with its loopback interface up.
    explicit Namespace(const std::string& tag);
    ~Namespace();
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

    // `ip -n <name> <args...>` and `ip netns exec <name> <argv...>`.
    bool ip(const std::vector<std::string>& args) const;
    bool exec(const std::vector<std::string>& argv) const;
    // An address with its prefix ("10.99.0.1/32") on the loopback interface.
    bool add_loopback_address(const std::string& cidr) const;
    bool set_forwarding() const;
    // A veth link from this namespace to `other`, `cidr_here` and `cidr_there` on its two ends;
    // the interface name of the far end, or an empty text when it could not be made.
    std::string link_to(const Namespace& other, const std::string& cidr_here,
                        const std::string& cidr_there);
    // Routes everything not on a link through `gateway`.
    bool default_route(const std::string& gateway) const;

private:
    std::string name_;
    bool ok_ = false;
};

// The calling thread works inside `ns` until this goes; sockets it opens stay in `ns` after that.
// Processes it starts are born inside `ns`.
class Inside {
public:
    explicit Inside(const Namespace& ns);
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    bool ok() const { return ok_; }

private:
    int original_ = -1;
    bool ok_ = false;
};

}  // namespace netns_test
