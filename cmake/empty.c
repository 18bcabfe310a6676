/* Nothing: the layer link checks take all their code from the layer archives. */
