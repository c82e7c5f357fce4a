/*
 * Checks the owning types for interface pointers, task memory and local memory: who holds the
 * resource after a reset, copy, move or release, and when it is given back. The interface objects
 * live on the stack and only count or record calls, so a final Release frees nothing and they can
 * still be inspected afterwards.
 */
#include "core_tech/com_ptr.h"
#include "core_tech/outcome.h"
#include "core_tech/unique_cotaskmem.h"
#include "core_tech/unique_hlocal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using core_tech::v1::com_ptr;

// An interface object that counts its references and records when it goes away.
class counted {
public:
    explicit counted(std::vector<const counted*>& released) : released_(released) {}
    unsigned long AddRef() { return ++references_; }
    unsigned long Release() {
        const unsigned long left = --references_;
        // Recorded only when the count lands on zero. One Release too many would wrap the unsigned
        // count instead of adding a second record.
        if (left == 0) released_.push_back(this);
        return left;
    }
    unsigned long references() const { return references_; }

private:
    // Held by reference, so the vector must be declared before the objects that report to it.
    std::vector<const counted*>& released_;
    // Starts at one, the reference that a com_ptr built from the raw pointer takes over without
    // calling AddRef.
    unsigned long references_ = 1;
};

TEST(com_ptr, releases_when_destroyed_and_reset) {
    std::vector<const counted*> released;
    counted first(released);
    counted second(released);
    {
        com_ptr<counted> pointer(&first);
        pointer.reset(&second);
        EXPECT_EQ(released, std::vector<const counted*>{&first});
        EXPECT_EQ(pointer.get(), &second);
    }
    EXPECT_EQ(released, (std::vector<const counted*>{&first, &second}));
}

TEST(com_ptr, copies_add_a_reference_and_moves_do_not) {
    std::vector<const counted*> released;
    counted object(released);
    com_ptr<counted> pointer(&object);
    {
        com_ptr<counted> copy = pointer;
        EXPECT_EQ(object.references(), 2u);
        com_ptr<counted> moved = std::move(copy);
        // Still two: the reference passed from copy to moved, and pointer holds the other.
        EXPECT_EQ(object.references(), 2u);
        EXPECT_FALSE(copy);  // NOLINT(bugprone-use-after-move)
        moved = pointer;      // self-value assignment keeps the count right
        EXPECT_EQ(object.references(), 2u);
    }
    // The emptied copy releases nothing and moved releases once, so the count drops from 2 to 1.
    EXPECT_EQ(object.references(), 1u);
    EXPECT_TRUE(released.empty());
}

// Looks at its owner while it is being released.
class observer {
public:
    unsigned long AddRef() { return 2; }
    unsigned long Release() {
        // Reads the owner in the middle of the release, which shows what the com_ptr holds at that
        // moment. No count is kept, and the return values are fixed.
        if (owner != nullptr) seen = owner->get();
        return 0;
    }
    com_ptr<observer>* owner = nullptr;
    observer* seen = nullptr;
};

TEST(com_ptr, reset_stores_the_new_pointer_before_releasing_the_old) {
    observer old_object;
    observer new_object;
    com_ptr<observer> pointer(&old_object);
    old_object.owner = &pointer;
    pointer.reset(&new_object);
    // Had reset released first and stored afterwards, this would be &old_object.
    EXPECT_EQ(old_object.seen, &new_object);
    EXPECT_EQ(pointer.detach(), &new_object);
    EXPECT_FALSE(pointer);
}

TEST(com_ptr, put_releases_what_was_held) {
    std::vector<const counted*> released;
    counted held(released);
    counted handed(released);
    com_ptr<counted> pointer(&held);
    // put() exposes the inner pointer for a callee to fill. The old reference has to go first,
    // because the write through the slot would otherwise overwrite it and leak it.
    counted** slot = pointer.put();
    EXPECT_EQ(released, std::vector<const counted*>{&held});
    *slot = &handed;
    EXPECT_EQ(pointer.get(), &handed);
}

TEST(com_ptr, an_outcome_releases_its_value) {
    std::vector<const counted*> released;
    counted object(released);
    {
        core_tech::v1::outcome<com_ptr<counted>> result{com_ptr<counted>(&object)};
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result.value().get(), &object);
    }
    // A record appears only at zero, so this entry shows that wrapping the pointer in an outcome
    // left no extra reference behind.
    EXPECT_EQ(released, std::vector<const counted*>{&object});
    core_tech::v1::outcome<com_ptr<counted>> failed(std::make_error_code(std::errc::invalid_argument));
    EXPECT_FALSE(failed.has_value());
}

TEST(unique_cotaskmem, owns_a_block_of_task_memory) {
    // Six bytes hold the five letters of "hello" and the terminating zero.
    core_tech::v1::unique_cotaskmem_ptr<char> text(static_cast<char*>(core_tech::v1::cotaskmem_alloc(6)));
    ASSERT_NE(text, nullptr);
    std::memcpy(text.get(), "hello", 6);
    char* other = static_cast<char*>(core_tech::v1::cotaskmem_alloc(3));
    text.reset(other);
    EXPECT_EQ(text.get(), other);
    char* taken = text.release();
    EXPECT_EQ(text, nullptr);
    // release() gave up ownership, so the block has to be freed by hand.
    core_tech::v1::cotaskmem_free(taken);
    core_tech::v1::unique_cotaskmem untyped(core_tech::v1::cotaskmem_alloc(16));
    EXPECT_NE(untyped, nullptr);
}

TEST(unique_hlocal, owns_a_block_of_local_memory) {
    core_tech::v1::unique_hlocal block(core_tech::v1::local_alloc(32));
    ASSERT_NE(block, nullptr);
    core_tech::v1::unique_hlocal moved = std::move(block);
    EXPECT_EQ(block, nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_NE(moved, nullptr);
}

}  // namespace
