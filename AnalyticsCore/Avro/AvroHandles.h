#pragma once

#include <avro.h>

#include <memory>
#include <type_traits>

namespace Orlix::Analytics::avro_handles {

// Owners of the Avro C library's reference-counted objects.
struct SchemaRelease {
    void operator()(avro_obj_t* schema) const noexcept { avro_schema_decref(schema); }
};
struct ClassRelease {
    void operator()(avro_value_iface_t* iface) const noexcept { avro_value_iface_decref(iface); }
};
struct WriterRelease {
    void operator()(std::remove_pointer_t<avro_writer_t>* writer) const noexcept { avro_writer_free(writer); }
};

using UniqueSchema = std::unique_ptr<avro_obj_t, SchemaRelease>;
using UniqueClass = std::unique_ptr<avro_value_iface_t, ClassRelease>;
using UniqueWriter = std::unique_ptr<std::remove_pointer_t<avro_writer_t>, WriterRelease>;

// One generic value of a class, released with the owner.
class UniqueValue {
public:
    UniqueValue() = default;
    UniqueValue(const UniqueValue&) = delete;
    UniqueValue& operator=(const UniqueValue&) = delete;
    ~UniqueValue() {
        if (owned_) avro_value_decref(&value_);
    }
    // 0 on success, as the library answers.
    int Create(avro_value_iface_t* iface) {
        const int result = avro_generic_value_new(iface, &value_);
        owned_ = result == 0;
        return result;
    }
    avro_value_t* Get() noexcept { return &value_; }

private:
    avro_value_t value_{};
    bool owned_ = false;
};

}  // namespace Orlix::Analytics::avro_handles
