#pragma once

// Registers the classes that exercise the framework from the test build of larkspur.
void registerTestClasses();
