"""Runs a host in the current (private) mount namespace with a fresh tmpfs on /opt holding the
platform's configuration file and, when asked, a fresh /usr/local/lib holding given libraries, so
fixed paths can be prepared without touching the machine.

Usage: unshare -m --propagation private python3 private_opt.py CONFIG LIBS COMMAND...
CONFIG is copied to /opt/tandril8/conf/conf.cfg ("-": none); every file of the folder LIBS is
copied into /usr/local/lib with its mode ("-": /usr/local/lib is left as it is)."""
import os
import shutil
import subprocess
import sys


def main():
    config, libs, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/opt"], check=True)
    os.makedirs("/opt/tandril8/conf")
    if config != "-":
        shutil.copyfile(config, "/opt/tandril8/conf/conf.cfg")
    if libs != "-":
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/usr/local/lib"], check=True)
        for name in os.listdir(libs):
            shutil.copy(os.path.join(libs, name), os.path.join("/usr/local/lib", name))
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
