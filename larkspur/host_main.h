#pragma once

// larkspur's start-up and message loop; the classes a page may create are registered before.
int runHost(int argc, char** argv);

// Registers larkspur's scriptable classes with the dispatcher.
void registerLarkspurClasses();
