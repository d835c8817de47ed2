#pragma once

class QObject;
class UIIUserInput;

// Keeps one input in step with a stored value, in both directions.
class UIIBinding
{
public:
    virtual ~UIIBinding() = default;
    // Shows the stored value in the input.
    virtual void syncToWidget() = 0;
    // Writes the input's value to the store.
    virtual void commit() = 0;
    // The binding lives as long as this object.
    virtual void setParentObject(QObject* parent) = 0;
    virtual void setInput(UIIUserInput* input) = 0;
    // Lets the store check and correct all its values.
    virtual void validateContainer() = 0;
};
