"""The cases of replacing an output file, shared by the tests of both tools.

Each case builds a small directory (files, links, owners, modes, sticky and
read-only directories, small file systems), runs the tool as root or as
nobody, and is judged by what the kernel and `cp` would do: the result, the
reason given, and the md5, owner, group, mode, link count and inode of every
file that sat there, before and after. No case may leave a temporary file.

The whole run happens inside a private mount namespace (`unshare -m`) on a
tmpfs of its own, so small file systems can be mounted without touching
anything outside the test.

A tool adapter gives:
  name                   for the messages
  temp_glob              the pattern of its temporary files
  new_mode               the mode of a new output (umask 022)
  make_inputs(d)         its inputs in d; returns their paths
  run(user, out, kind)   runs it; kind "ok" or "fail" (a call that fails
                         after the output was opened); returns (ok, text)
  holds_result(path)     True when the file holds the complete new output
  partial_kept           True when a failed run with no old file leaves its
                         partial result under the output name
  big_inputs(d)          inputs whose result does not fit a small file system
  small_fs_size          the size of that small file system
  out_name               the output's file name
"""
import glob
import hashlib
import os
import shutil
import subprocess
import sys

NOBODY = 65534
NOGROUP = 65534
OTHER = 4242  # a user that is neither root nor nobody
MARK = "ORVEX_REPLACE_NS"

FAILURES = []


def check(cond, msg):
    if not cond:
        FAILURES.append(msg)
        print("FAIL " + msg, flush=True)
    return cond


def enter_namespace():
    """Re-runs this script in a private mount namespace with a tmpfs scratch
    area; returns the scratch directory once inside."""
    if os.geteuid() != 0:
        print("skipped: the cases need root (owners, modes, mounts)")
        sys.exit(0)
    if os.environ.get(MARK) is None:
        scratch = "/tmp/orvex-replace-%d" % os.getpid()
        os.makedirs(scratch, exist_ok=True)
        env = dict(os.environ, **{MARK: scratch})
        r = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv, env=env)
        os.rmdir(scratch)  # its tmpfs went with the namespace
        sys.exit(r.returncode)
    scratch = os.environ[MARK]
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2g,mode=0755", "tmpfs", scratch], check=True)
    tmp = os.path.join(scratch, "tmp")
    os.mkdir(tmp)
    os.chmod(tmp, 0o1777)
    os.environ["TMPDIR"] = tmp
    return scratch


def as_user(user, cmd):
    if user == "root":
        return cmd
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOGROUP, "--clear-groups", "--"] + cmd


def md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def state(path):
    """md5, owner, group, mode, links and inode of a file (links followed), or None."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    if not os.path.isfile(path):
        return ("not a file", st.st_mode)
    return {"md5": md5(path), "uid": st.st_uid, "gid": st.st_gid, "mode": st.st_mode & 0o7777,
            "links": st.st_nlink, "ino": st.st_ino}


def old_file(path, uid=0, gid=0, mode=0o644, data=b"the previous output, to be kept or replaced\n"):
    with open(path, "wb") as f:
        f.write(data)
    os.chown(path, uid, gid)
    os.chmod(path, mode)
    return path


def mkdir(path, mode=0o755, uid=0, gid=0):
    os.mkdir(path)
    os.chown(path, uid, gid)
    os.chmod(path, mode)
    return path


def link(target, path, uid=0):
    os.symlink(target, path)
    os.lchown(path, uid, uid)
    return path


def small_fs(path, size):
    os.mkdir(path)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % size, "tmpfs", path], check=True)
    return path


# Each setup(d, tool) makes the files and returns (output path, the file the
# output ends up as, the other files to watch).
def s_new(d, t):
    return os.path.join(d, t.out_name), os.path.join(d, t.out_name), []


def s_own(d, t):
    out = old_file(os.path.join(d, t.out_name), mode=0o640)
    return out, out, []


def s_users_file(d, t):
    out = old_file(os.path.join(d, t.out_name), NOBODY, NOGROUP, 0o640)
    return out, out, []


def s_root_file_shared_dir(mode):
    def setup(d, t):
        sub = mkdir(os.path.join(d, "open"), 0o777)
        out = old_file(os.path.join(sub, t.out_name), mode=mode)
        return out, out, []
    return setup


def s_planted_link(d, t):
    secret = old_file(os.path.join(d, "secret"), mode=0o600, data=b"root's own file\n")
    shared = mkdir(os.path.join(d, "shared"), 0o1777)
    out = link(secret, os.path.join(shared, t.out_name), OTHER)
    return out, secret, [secret]


def s_own_link_sticky(d, t):
    shared = mkdir(os.path.join(d, "shared"), 0o1777)
    target = old_file(os.path.join(shared, "target"), NOBODY, NOGROUP, 0o644)
    out = link("target", os.path.join(shared, t.out_name), NOBODY)
    return out, target, []


def s_others_file_sticky(d, t):
    shared = mkdir(os.path.join(d, "shared"), 0o1777)
    out = old_file(os.path.join(shared, t.out_name), OTHER, OTHER, 0o666)
    return out, out, []


def s_readonly_dir(d, t):
    ro = mkdir(os.path.join(d, "ro"), 0o755)
    out = old_file(os.path.join(ro, t.out_name), mode=0o666)
    return out, out, []


def s_new_in_readonly_dir(d, t):
    ro = mkdir(os.path.join(d, "ro"), 0o755)
    return os.path.join(ro, t.out_name), os.path.join(ro, t.out_name), []


def s_hard_links(d, t):
    out = old_file(os.path.join(d, t.out_name), mode=0o640)
    os.link(out, os.path.join(d, "other-name"))
    return out, out, []


def s_group_not_ours(d, t):
    sub = mkdir(os.path.join(d, "open"), 0o777)
    out = old_file(os.path.join(sub, t.out_name), NOBODY, 0, 0o664)
    return out, out, []


def s_dangling(d, t):
    out = link("made-through-the-link", os.path.join(d, t.out_name))
    return out, os.path.join(d, "made-through-the-link"), []


def s_directory(d, t):
    out = mkdir(os.path.join(d, t.out_name))
    return out, out, []


def s_full(with_old, hard_link=False):
    def setup(d, t):
        fs = small_fs(os.path.join(d, "small"), t.small_fs_size)
        out = os.path.join(fs, t.out_name)
        if with_old:
            old_file(out, mode=0o640)
            if hard_link:
                os.link(out, os.path.join(fs, "other-name"))
        return out, out, []
    return setup


# name, user, setup, how the run ends: "ok" or "fail" (a failing call),
# big inputs, and what is expected:
#   new       a new file holds the result, mode of a new file
#   replaced  the result took the old file's place by rename (a new inode)
#             with its owner, group and mode
#   in place  the result was copied into the old file (same inode, owner,
#             group, mode and links)
#   refused   the call fails, every file stays as it was
#   kept      the call fails, every file stays as it was
#   partial   the call fails; without an old file, what the tool keeps of a
#             failed run stays under the name
CASES = [
    ("a new file", "root", s_new, "ok", False, "new"),
    ("the caller's own file", "root", s_own, "ok", False, "replaced"),
    ("a user's file, run as root", "root", s_users_file, "ok", False, "replaced"),
    ("root's 0644 file in a directory the user may write", "nobody", s_root_file_shared_dir(0o644), "ok", False,
     "refused"),
    ("root's 0444 file in a directory the user may write", "nobody", s_root_file_shared_dir(0o444), "ok", False,
     "refused"),
    ("a link another user planted in a sticky world-writable directory, run as root", "root", s_planted_link,
     "ok", False, "refused"),
    ("the user's own link in a sticky world-writable directory", "nobody", s_own_link_sticky, "ok", False,
     "replaced"),
    ("another user's writable file in a sticky directory", "nobody", s_others_file_sticky, "ok", False,
     "in place"),
    ("a writable file in a directory the user may not write", "nobody", s_readonly_dir, "ok", False, "in place"),
    ("a new file in a directory the user may not write", "nobody", s_new_in_readonly_dir, "ok", False, "refused"),
    ("a file with two hard links", "root", s_hard_links, "ok", False, "in place"),
    ("the user's file of a group the user is not in", "nobody", s_group_not_ours, "ok", False, "in place"),
    ("a dangling link", "root", s_dangling, "ok", False, "new"),
    ("a directory", "root", s_directory, "ok", False, "refused"),
    ("a failing call over an old file", "root", s_own, "fail", False, "kept"),
    ("a failing call over a file with hard links", "root", s_hard_links, "fail", False, "kept"),
    ("a failing call over another user's file in a sticky directory", "nobody", s_others_file_sticky, "fail",
     False, "kept"),
    ("a failing call, no old file", "root", s_new, "fail", False, "partial"),
    ("a full file system over an old file", "root", s_full(True), "ok", True, "kept"),
    ("a full file system over a file with hard links", "root", s_full(True, True), "ok", True, "kept"),
    ("a full file system, no old file", "root", s_full(False), "ok", True, "partial"),
]


# The system's reason each refusal must name, as `cp` names it.
REASONS = {
    "root's 0644 file in a directory the user may write": "Permission denied",
    "root's 0444 file in a directory the user may write": "Permission denied",
    "a link another user planted in a sticky world-writable directory, run as root": "Permission denied",
    "a new file in a directory the user may not write": "Permission denied",
    "a directory": "Is a directory",
}


def leftovers(tool, *dirs):
    found = []
    for d in dirs:
        for root, _, files in os.walk(d):
            found += [os.path.join(root, f) for f in files if glob.fnmatch.fnmatch(f, tool.temp_glob)]
    return found


def run_cases(tool, scratch):
    inputs_dir = mkdir(os.path.join(scratch, "inputs"))
    inputs = tool.make_inputs(inputs_dir)
    big_dir = mkdir(os.path.join(scratch, "big"))
    big = tool.big_inputs(big_dir)
    rule_on = open("/proc/sys/fs/protected_symlinks").read().strip() != "0"
    print("fs.protected_symlinks is %s: the planted link is refused by %s" %
          ("on" if rule_on else "off", "the kernel and the tool's own check" if rule_on else
           "the tool's own check of the same rule"), flush=True)
    for n, (name, user, setup, how, use_big, want) in enumerate(CASES):
        d = mkdir(os.path.join(scratch, "case%02d" % n), 0o755)
        out, target, watch = setup(d, tool)
        ins = big if use_big else inputs
        files = sorted(set([target] + watch + ins +
                           [os.path.join(r, f) for r, _, fs in os.walk(d) for f in fs]))
        before = {p: state(p) for p in files}
        ok, text = tool.run(user, out, how, ins)
        after = {p: state(p) for p in files}
        label = "%s: %s" % (tool.name, name)
        shown = text[-1500:]
        # Other names of the output's file change with it.
        same = {p for p in files if before[p] and before[target] and isinstance(before[p], dict) and
                isinstance(before[target], dict) and before[p]["ino"] == before[target]["ino"]}
        same |= {p for p in files if os.path.realpath(p) == os.path.realpath(target)}
        changed = {p for p in files if before[p] != after[p]}
        if want in ("refused", "kept"):
            check(not ok, "%s: succeeded\n%s" % (label, shown))
            check(not changed, "%s: files changed: %s" % (label, sorted(changed)))
            check(os.path.lexists(target) == (before[target] is not None), "%s: the output appeared or went" % label)
            if want == "refused":
                check(REASONS[name] in text, "%s: the reason (%s) is not given\n%s" % (label, REASONS[name], shown))
        elif want == "partial":
            check(not ok, "%s: succeeded\n%s" % (label, shown))
            check(os.path.exists(target) == tool.partial_kept, "%s: output %s" % (
                label, "missing" if tool.partial_kept else "left behind"))
        else:
            check(ok, "%s: failed\n%s" % (label, shown))
            check(tool.holds_result(target), "%s: %s does not hold the result" % (label, target))
            a, b = after[target], before[target]
            check(changed <= {target} | same, "%s: other files changed: %s" % (label, sorted(changed - {target})))
            for p in same:
                check(after[p] == after[target], "%s: %s no longer shows the output's file" % (label, p))
            if want == "new":
                check(b is None and a["mode"] == tool.new_mode and a["uid"] == (0 if user == "root" else NOBODY),
                      "%s: new file %s" % (label, a))
            else:
                kept = {k: a[k] for k in ("uid", "gid", "mode", "links")}
                check(kept == {k: b[k] for k in kept}, "%s: owner, group, mode or links changed: %s -> %s" %
                      (label, b, a))
                check((a["ino"] == b["ino"]) == (want == "in place"), "%s: %s, want %s" % (
                    label, "copied in place" if a["ino"] == b["ino"] else "renamed", want))
            if os.path.islink(out):
                check(os.path.islink(out), "%s: the link was replaced" % label)
        left = leftovers(tool, d, os.environ["TMPDIR"])
        check(not left, "%s: temporary files left: %s" % (label, left))
        for p in left:
            os.unlink(p)
        for m in (os.path.join(d, "small"),):
            if os.path.ismount(m):
                subprocess.run(["umount", m], check=True)
        shutil.rmtree(d)
        print("ok   " + label, flush=True)
    if rule_on:
        print("(the kernel's rule was on for the planted link)", flush=True)
