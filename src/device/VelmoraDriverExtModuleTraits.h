#pragma once

// Keys of the extension-module record. Key 0 is not used.
class VelmoraDriverExtModuleTraits
{
public:
    enum Key {
        // bool: a module (logarithmic current input) is fitted to ADC 1
        Adc1ModulePresent = 1,
        // bool: the same for ADC 2
        Adc2ModulePresent = 2
    };
};
