#pragma once

// Registers "MainCls", "FileStat" and "FileStream" with the dispatcher.
void registerFileObjectClasses();
