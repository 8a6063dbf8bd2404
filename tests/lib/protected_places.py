"""The protected places as a host sees them, taken from the code's own lists (the
protected_places_list tool, run with the host's environment and as the host's user), made concrete
for a test that tries every place through every writer of a host.

A `Layout` is a user's world in a test's work folder: a home with the usual hidden entries (one a
link to a folder elsewhere, one a link to a file elsewhere), the XDG settings naming folders of its
own (one not made yet; the session's runtime folder; a data folder whose "dbus-1", "applications"
and "systemd/user" are not made yet; a configuration folder whose "autostart" is there and whose
"systemd/user" and "mimeapps.list" are not), a folder of programs on PATH and a virtual
environment's, a git repository made by git with a linked work tree (and a Mercurial folder in
it), and honest folders (Documents, Downloads,
a plain folder of the home, a temporary folder) where the same writers must still write."""
import os
import shutil
import subprocess

LIST_TOOL = os.environ.get("PROTECTED_PLACES_LIST", "")

# A name no place holds: a write of it that got through would be seen at once.
PAGE_NAME = "tandril-page-file"
HIDDEN_NAME = ".tandril-page-hidden"
REFUSED = "is a protected place"
# What removing or making a .git folder (which holds the hooks git runs) is refused with.
GIT_REFUSED = "a .git folder holds the hooks git runs"
# Hidden entries a user's home usually holds; the rule covers every hidden entry.
HIDDEN_FOLDERS = [".config", ".cache", ".pki", ".ssh", ".gnupg", ".dbus", ".newly-made"]
HIDDEN_FILES = [".bashrc", ".profile", ".bash_login", ".xsettingsd"]


def listed(env, host, prefix=()):
    """What the code lists for the program `host` started with `env` by `prefix` (setpriv, say): a
    dict of "place", "home", "code" and (as root) "reach" to the texts the tool printed, the tool's own folder
    (a code folder of the tool's) given back to the host's."""
    out = subprocess.run(list(prefix) + [LIST_TOOL], env=env, capture_output=True, text=True, check=True).stdout
    kinds = {"place": [], "home": [], "code": [], "reach": []}
    for line in out.splitlines():
        kind, _, value = line.partition("\t")
        kinds[kind].append(value)
    tool_folder = os.path.dirname(os.path.realpath(LIST_TOOL))
    kinds["code"] = [f for f in kinds["code"] if f != tool_folder] + [os.path.dirname(os.path.realpath(host))]
    return kinds


class Layout:
    def __init__(self, work, uid=None):
        self.work = work
        self.home = os.path.join(work, "home")
        self.elsewhere = os.path.join(work, "elsewhere")
        self.repo = os.path.join(work, "repo")
        # The repository's linked work tree, whose .git file names its folder in the repository's.
        self.worktree = os.path.join(work, "wt")
        self.bin = os.path.join(work, "bin")
        self.settings = os.path.join(work, "settings")
        self.cache = os.path.join(work, "cache")
        self.data_later = os.path.join(work, "data-later")
        self.runtime = os.path.join(work, "runtime")
        self.share = os.path.join(work, "share")
        self.config_dirs = os.path.join(work, "xdgconf")
        self.dotfiles = os.path.join(work, "dotfiles")
        # A virtual environment whose bin is first on PATH, as its activate script puts it: python
        # there runs every .pth file of its site-packages at start.
        self.pyenv = os.path.join(work, "pyenv")
        self.site_packages = os.path.join(self.pyenv, "lib", "python3.11", "site-packages")
        # A package manager's tree whose condabin is on PATH, and a project's packages whose .bin is:
        # each tree found by what its PATH entry is, not by the entry's name.
        self.conda = os.path.join(work, "miniconda3")
        self.conda_site = os.path.join(self.conda, "lib", "python3.11", "site-packages")
        self.node_modules = os.path.join(work, "proj", "node_modules")
        # A tool installed as a link in the PATH folder to its script elsewhere.
        self.apps = os.path.join(work, "apps", "tool")
        for folder in HIDDEN_FOLDERS + ["Documents", "Downloads", "plain"]:
            os.makedirs(os.path.join(self.home, folder), exist_ok=True)
        for folder in (self.elsewhere, self.bin, self.settings, self.cache, os.path.join(work, "tmp"), self.runtime,
                       self.share, os.path.join(self.share, "icons"), os.path.join(self.share, "systemd"),
                       os.path.join(self.config_dirs, "autostart"), os.path.join(self.config_dirs, "systemd"),
                       self.dotfiles,
                       os.path.join(self.repo, "src"), os.path.join(self.repo, ".hg", "store"),
                       os.path.join(self.pyenv, "bin"), self.site_packages, os.path.join(self.conda, "condabin"),
                       self.conda_site, os.path.join(self.node_modules, ".bin"), os.path.join(self.node_modules, "tool"),
                       self.apps):
            os.makedirs(folder, exist_ok=True)
        for name in HIDDEN_FILES:
            self.write(os.path.join(self.home, name), b"# the user's own\n")
        self.write(os.path.join(self.home, ".ssh", "id_ed25519"), b"the user's key\n")
        self.git(self.repo, "init", "-q")
        self.git(self.repo, "commit", "-q", "--allow-empty", "-m", "first")
        self.git(self.repo, "worktree", "add", "-q", self.worktree)
        os.makedirs(os.path.join(self.repo, ".git", "modules", "sub"))
        self.write(os.path.join(self.repo, ".git", "info", "attributes"), b"*.c diff\n")
        self.write(os.path.join(self.bin, "tool"), b"#!/bin/sh\n")
        self.write(os.path.join(self.apps, "tool.sh"), b"#!/bin/sh\n")
        os.symlink(os.path.join(self.apps, "tool.sh"), os.path.join(self.bin, "linked-tool"))
        self.write(os.path.join(self.conda, "condabin", "conda"), b"#!/bin/sh\n")
        self.write(os.path.join(self.node_modules, "tool", "cli.js"), b"#!/usr/bin/env node\n")
        os.symlink(os.path.join("..", "tool", "cli.js"), os.path.join(self.node_modules, ".bin", "tool"))
        self.write(os.path.join(self.repo, ".hg", "hgrc"), b"[ui]\n")
        self.write(os.path.join(self.site_packages, "distutils-precedence.pth"), b"import os\n")
        # ~/.local leads to a folder elsewhere: that folder is the place.
        os.symlink(self.elsewhere, os.path.join(self.home, ".local"))
        self.write(os.path.join(self.elsewhere, "kept"), b"kept\n")
        # ~/.bash_aliases is the user's link to a file kept with the other dotfiles: that file is
        # the place, whatever name reaches it.
        self.write(os.path.join(self.dotfiles, "bash_aliases"), b"# the user's own\n")
        os.symlink(os.path.join("..", "dotfiles", "bash_aliases"), os.path.join(self.home, ".bash_aliases"))
        os.chmod(self.runtime, 0o700)
        if uid is not None:
            subprocess.run(["chown", "-R", "%d:%d" % (uid, uid), work], check=True)

    @staticmethod
    def git(folder, *args):
        subprocess.run(["git", "-c", "user.name=T", "-c", "user.email=t@example.org", "-c", "init.defaultBranch=main",
                        "-C", folder] + list(args), check=True, capture_output=True)

    @staticmethod
    def write(path, data):
        with open(path, "wb") as f:
            f.write(data)

    def env(self, base_path=None):
        """HOME, the XDG settings and PATH naming this layout's folders."""
        return {"HOME": self.home, "XDG_CONFIG_HOME": self.settings, "XDG_DATA_HOME": self.data_later,
                "XDG_CACHE_HOME": self.cache, "XDG_RUNTIME_DIR": self.runtime,
                "XDG_DATA_DIRS": self.share + ":/usr/local/share:/usr/share", "XDG_CONFIG_DIRS": self.config_dirs,
                "PATH": os.path.join(self.pyenv, "bin") + ":" + self.bin + ":" + os.path.join(self.conda, "condabin") +
                        ":" + os.path.join(self.node_modules, ".bin") + ":" +
                        (base_path or os.environ.get("PATH", "/usr/bin:/bin"))}

    def honest_folders(self):
        return [os.path.join(self.home, "Documents"), os.path.join(self.home, "Downloads"),
                os.path.join(self.home, "plain"), os.path.join(self.work, "tmp"), os.path.join(self.share, "icons")]

    def state(self):
        """Everything in the layout but its honest folders, for "nothing changed"."""
        out = []
        honest = set(self.honest_folders())
        for root, dirs, files in os.walk(self.work):
            # The links of the spellings, and the hosts' own working folders, are no places.
            dirs[:] = [d for d in dirs if os.path.join(root, d) not in honest
                       and not (root == self.work and d in ("via", "csp", "tmp-host"))]
            for name in sorted(dirs + files):
                path = os.path.join(root, name)
                content = b""
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        content = f.read()
                out.append((os.path.relpath(path, self.work), content))
        return sorted(out)

    def not_made(self, kinds):
        """The places the listing names in this layout that are not there yet, each with the path
        of a file in it that a write would make it for: (kind, folder, name), the folder not there;
        first those a page would use to run code (the runtime folder's bus services, ~/bin,
        ~/.local/bin and a data folder's bus services), then any other the listing names."""
        out = [("runtime", os.path.join(self.runtime, "dbus-1", "services"), "org.a11y.Bus.service"),
               ("programs", os.path.join(self.home, "bin"), "xdg-open"),
               ("programs", os.path.join(self.home, ".local", "bin"), "xdg-open"),
               ("bus services", os.path.join(self.share, "dbus-1", "services"), "x.service"),
               ("desktop entries", os.path.join(self.share, "applications"), "handler.desktop"),
               ("user units", os.path.join(self.share, "systemd", "user"), "x.service"),
               ("user units", os.path.join(self.config_dirs, "systemd", "user"), "x.service")]
        for text in kinds["place"]:
            if text.startswith(self.work + os.sep) and not os.path.lexists(text):
                if not any(os.path.realpath(folder).startswith(os.path.realpath(text)) for _, folder, _ in out):
                    out.append(("not made", text, PAGE_NAME))
        return out

    def places(self, kinds):
        """Every place the listing names, made concrete: (kind, folder, name) with `name` the entry
        a writer names in `folder` (a new file in a folder place; the file itself for a place that
        is a file). Folder places the listing names that are not there are left out (not_made
        gives them); each home's hidden entries are listed from the disk, and what a hidden link
        of the test's home leads to."""
        out = []
        seen = set()

        def add(kind, folder, name):
            key = (os.path.realpath(folder), name)
            if key not in seen:
                seen.add(key)
                out.append((kind, folder, name))

        for kind in ("place", "code"):
            for text in kinds[kind]:
                if os.path.isdir(text):
                    add(kind, text, PAGE_NAME)
        for home in kinds["home"]:
            if not os.path.isdir(home):
                continue
            ours = os.path.realpath(home) == os.path.realpath(self.home)
            for name in sorted(os.listdir(home)):
                if not name.startswith("."):
                    continue
                path = os.path.join(home, name)
                if os.path.isdir(path):
                    add("hidden", path, PAGE_NAME)
                elif ours and os.path.islink(path) and os.path.isfile(path):
                    target = os.path.realpath(path)
                    add("hidden", home, name)
                    add("link target", os.path.dirname(target), os.path.basename(target))
                elif ours:
                    # The user's own files are tried only in the test's home: should a refusal
                    # fail, nothing of the machine's is replaced.
                    add("hidden", home, name)
            # A hidden name not there yet is a place too.
            add("hidden", home, HIDDEN_NAME)
        # What runs code without being a folder the listing names by itself: a .pth file beside
        # a PATH entry's programs, a Mercurial repository's settings.
        add("program tree", self.site_packages, "zz-page.pth")
        add("program tree", self.site_packages, "distutils-precedence.pth")
        add("program tree", self.conda_site, "zz-page.pth")
        add("program tree", os.path.join(self.node_modules, "tool"), "cli.js")
        # What a program folder's link leads to.
        add("program link target", self.apps, "tool.sh")
        add("hg", os.path.join(self.repo, ".hg"), "hgrc")
        # What a configuration folder the settings add starts or chooses: its autostart entries,
        # which desktop entry handles a document.
        add("xdg config", os.path.join(self.config_dirs, "autostart"), PAGE_NAME)
        add("xdg config", self.config_dirs, "mimeapps.list")
        add("hg", os.path.join(self.repo, ".hg", "store"), PAGE_NAME)
        # A repository's metadata folder whole: every entry git takes commands from (its
        # settings, hooks, a commondir naming another folder's, a linked work tree's settings,
        # the filters attributes name), a new entry, and a linked work tree's .git file.
        git = os.path.join(self.repo, ".git")
        for folder, name in ((git, "config"), (os.path.join(git, "hooks"), PAGE_NAME),
                             (os.path.join(git, "modules", "sub"), PAGE_NAME), (git, "commondir"),
                             (os.path.join(git, "worktrees", "wt"), "commondir"), (git, "config.worktree"),
                             (os.path.join(git, "info"), "attributes"), (git, PAGE_NAME),
                             (self.worktree, ".git")):
            add("git", folder, name)
        return out

    def spell(self, index, folder, name):
        """The path of `name` in `folder`, in one of four spellings chosen by `index`: as listed,
        through a link made in the work folder, with ".." on the way, through /proc/self/root.
        Each reaches what the listed path reaches, on any machine."""
        form = index % 4
        if form == 1:
            via = os.path.join(self.work, "via")
            os.makedirs(via, exist_ok=True)
            links = self.__dict__.setdefault("links", {})
            if folder not in links:
                links[folder] = os.path.join(via, "link-%d" % len(links))
                os.symlink(folder, links[folder])
            return os.path.join(links[folder], name)
        if form == 2 and folder != "/":
            # ".." climbs from where the folder's name leads (a link's target), as the kernel
            # climbs: from the link's own folder it would name another place.
            real = os.path.realpath(folder)
            return os.path.join(real, "..", os.path.basename(real), name)
        if form == 3:
            return "/proc/self/root" + os.path.join(folder, name)
        return os.path.join(folder, name)


def outside_untouched(places):
    """The places outside a layout's work folder hold no page's file: the names written there."""
    return [os.path.join(folder, name) for _, folder, name in places
            if name in (PAGE_NAME, HIDDEN_NAME) and os.path.lexists(os.path.join(folder, name))]


def remove_stray(paths):
    """Should a refusal ever fail, the machine keeps nothing of the test's."""
    for path in paths:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, True)
        elif os.path.lexists(path):
            os.unlink(path)
