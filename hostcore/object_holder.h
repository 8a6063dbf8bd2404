#pragma once

#include <cstdint>
#include <map>
#include <memory>

class ScriptableClassBase;

// The process-wide registry of scriptable objects; it owns every object, keyed by id.
class ObjectHolder {
public:
    static std::shared_ptr<ObjectHolder> instance();

    ~ObjectHolder();

    void append(ScriptableClassBase* object);
    ScriptableClassBase* find(uint32_t id) const;
    void erase(uint32_t id);
    void clear();
    size_t size() const { return m_objects.size(); }

    // Called by an object's destructor: drops an entry without destroying the object again. This
    // is what removes the entry of an object whose constructor threw after registration.
    static void detach(uint32_t id);

private:
    struct Entry {
        std::shared_ptr<ScriptableClassBase> object;
        std::shared_ptr<bool> owning;  // false once the object is being destroyed elsewhere
    };

    std::map<uint32_t, Entry> m_objects;

    static std::shared_ptr<ObjectHolder> m_holder;
    static ObjectHolder* s_alive;
};

ScriptableClassBase* findObject(uint32_t id);
// Returns the id the next object will get.
uint32_t registerObject(ScriptableClassBase* object);
void unregisterObject(uint32_t id);
