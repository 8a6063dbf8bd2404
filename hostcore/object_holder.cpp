/*
 * Keeps every registered scriptable object in an id-keyed map behind a singleton that is created
 * on first use. Each object is held by a shared_ptr whose deleter checks a shared owning flag.
 * erase and clear destroy objects. detach, called from an object's own destructor, first clears
 * the flag so that the deleter skips the delete and the object is not destroyed twice. s_alive
 * lets detach do nothing once the holder is gone.
 */
#include "object_holder.h"

#include "scriptable_class.h"

std::shared_ptr<ObjectHolder> ObjectHolder::m_holder;
ObjectHolder* ObjectHolder::s_alive = nullptr;

std::shared_ptr<ObjectHolder> ObjectHolder::instance()
{
    if (!m_holder) {
        m_holder.reset(new ObjectHolder());
        s_alive = m_holder.get();
    }
    return m_holder;
}

ObjectHolder::~ObjectHolder()
{
    s_alive = nullptr;
    // Swapped out before clearing, so that the destructors run against an empty map.
    std::map<uint32_t, Entry> objects;
    objects.swap(m_objects);
    objects.clear();
}

void ObjectHolder::append(ScriptableClassBase* object)
{
    auto owning = std::make_shared<bool>(true);
    Entry entry;
    entry.owning = owning;
    entry.object = std::shared_ptr<ScriptableClassBase>(object, [owning](ScriptableClassBase* p) {
        if (*owning)
            delete p;
    });
    // A duplicate id replaces the earlier entry, and that object is deleted unless it was
    // detached.
    m_objects[object->id()] = std::move(entry);
}

ScriptableClassBase* ObjectHolder::find(uint32_t id) const
{
    auto it = m_objects.find(id);
    return it == m_objects.end() ? nullptr : it->second.object.get();
}

void ObjectHolder::erase(uint32_t id)
{
    auto it = m_objects.find(id);
    if (it == m_objects.end())
        return;
    // Out of the map first: the object's destructor looks itself up.
    Entry entry = std::move(it->second);
    m_objects.erase(it);
}

void ObjectHolder::clear()
{
    std::map<uint32_t, Entry> objects;
    objects.swap(m_objects);
}

void ObjectHolder::detach(uint32_t id)
{
    if (!s_alive)
        return;
    auto it = s_alive->m_objects.find(id);
    if (it == s_alive->m_objects.end())
        return;
    *it->second.owning = false;
    // Moved out before erasing. When it is dropped at scope end, the deleter sees owning false and
    // skips the delete.
    Entry entry = std::move(it->second);
    s_alive->m_objects.erase(it);
}

ScriptableClassBase* findObject(uint32_t id)
{
    return ObjectHolder::instance()->find(id);
}

uint32_t registerObject(ScriptableClassBase* object)
{
    ObjectHolder::instance()->append(object);
    return ScriptableClassBase::nextId();
}

void unregisterObject(uint32_t id)
{
    ObjectHolder::instance()->erase(id);
}
