#pragma once

// Told when a whole device block has been replaced (block assignment, read from a stream, or a
// single write that changes what the block stands for) and when the block goes away.
template <class Block> class VelmoraDriverIBlockObserver
{
public:
    virtual ~VelmoraDriverIBlockObserver() = default;
    virtual void blockChanged(Block* block) = 0;
    virtual void blockDestroyed(Block* block) = 0;
};
