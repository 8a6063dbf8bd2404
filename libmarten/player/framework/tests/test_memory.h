#pragma once
// An allocator with the host's contract (size + 2 zero-filled bytes) that remembers what it
// was asked for and can refuse.

#include "addin/host_interfaces.h"

#include <cstdlib>
#include <vector>

class TestMemory : public IMemoryManager {
public:
    ~TestMemory() override
    {
        for (void* b : blocks)
            std::free(b);
    }
    bool AllocateBlock(void** block, unsigned long size) override
    {
        requests.push_back(size);
        if (refuse || !block)
            return false;
        *block = std::calloc(size + 2, 1);
        blocks.push_back(*block);
        return *block != nullptr;
    }
    void FreeBlock(void**) override {}

    bool refuse = false;
    std::vector<unsigned long> requests;
    std::vector<void*> blocks;
};
