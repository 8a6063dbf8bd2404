"""Runs a host with a fresh tmpfs on /opt inside the current (private) mount namespace, holding the
platform's configuration file, so the fixed path can be prepared without touching the machine.

Usage: unshare -m --propagation private python3 private_opt.py CONFIG COMMAND...
CONFIG is copied to /opt/tandril8/conf/conf.cfg; "-" leaves the folder empty."""
import os
import shutil
import subprocess
import sys


def main():
    config, command = sys.argv[1], sys.argv[2:]
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/opt"], check=True)
    os.makedirs("/opt/tandril8/conf")
    if config != "-":
        shutil.copyfile(config, "/opt/tandril8/conf/conf.cfg")
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
