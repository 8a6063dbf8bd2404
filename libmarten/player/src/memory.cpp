/*
 * Records a raw pointer and byte size in a shared private, so copies of a PMemoryRef see the same
 * pair; the bytes themselves are not copied.
 */
#include "player/memory.h"

PMemoryRef::PMemoryRef() : d_(std::make_shared<PMemoryRefPrivate>()) {}

PMemoryRef::PMemoryRef(void* data, const size_t& size) : d_(std::make_shared<PMemoryRefPrivate>())
{
    d_->data = data;
    d_->size = size;
}

void* PMemoryRef::data()
{
    return d_->data;
}

const void* PMemoryRef::data() const
{
    return d_->data;
}

size_t PMemoryRef::size() const
{
    return d_->size;
}
