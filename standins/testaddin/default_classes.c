/* The test add-in's class list, in a library of its own that the add-in finds beside it. */
__attribute__((visibility("default"))) const char* testaddin_default_classes(void) { return "Probe|Shared"; }
