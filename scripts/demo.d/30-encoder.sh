# Graph compiler: the host reference output of the transformer encoder.
step encoder-reference
